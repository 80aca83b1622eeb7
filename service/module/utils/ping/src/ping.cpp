/*
 * Sends one echo request and waits for its reply until a fixed deadline. The address text selects
 * the family, and the icmp helpers supply the socket, the packet and the parsing. Received
 * messages pass a chain of filters, and any mismatch returns to the wait without extending it.
 */
#include "qv/utils/ping.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "qv/utils/icmp.h"

namespace qv::ping {

namespace {

constexpr uint16_t kSequence = 1;

}  // namespace

PingResult SendPing(const std::string& address, uint32_t limit_ms, int size) {
  // Starts at the limit, so every early return already reports silence.
  PingResult out{limit_ms, Error()};
  sockaddr_storage to{};
  socklen_t to_len = 0;
  int family;
  if (::inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in*>(&to)->sin_addr) == 1) {
    family = AF_INET;
    to.ss_family = AF_INET;
    to_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6*>(&to)->sin6_addr) == 1) {
    family = AF_INET6;
    to.ss_family = AF_INET6;
    to_len = sizeof(sockaddr_in6);
  } else {
    return out;  // not an address: nothing to send
  }
  auto s = icmp::Open(family, /*fallback=*/true);
  if (!s.ok()) {
    out.err = s.error();
    return out;
  }
  uint16_t id = 0;
  // If no random bytes come, the low 16 bits of the process id serve instead.
  if (::getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(::getpid());
  std::vector<uint8_t> payload(static_cast<size_t>(std::max(size, 0)));
  // Data bytes count up from 8 and wrap to 0 after 255.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i + icmp::kHeaderLen);
  std::vector<uint8_t> pkt = icmp::EchoRequest(family, id, kSequence, payload);
  auto start = std::chrono::steady_clock::now();
  if (::sendto(s->fd(), pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len) < 0) {
    int err = errno;
    // An unreachable address answers nothing: the limit, as for silence.
    if (err != ENETUNREACH && err != EHOSTUNREACH) out.err = ErrnoError("sendto " + address, err);
    return out;
  }
  const uint8_t reply_type = family == AF_INET ? icmp::kEchoReply4 : icmp::kEchoReply6;
  auto deadline = start + std::chrono::milliseconds(limit_ms);
  std::vector<uint8_t> buf(65536);
  while (true) {
    // Computed anew each round, so other traffic cannot stretch the wait: with a limit of 1000 and
    // 400 ms gone, poll gets 600. Less than a whole millisecond truncates to 0 and ends it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return out;
    pollfd p{s->fd(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(s->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    auto now = std::chrono::steady_clock::now();
    auto msg = icmp::Strip(family, s->raw(), buf.data(), static_cast<size_t>(n));
    // A raw socket on loopback also receives the request just sent, which the type check drops.
    if (!msg || msg->type() != reply_type) continue;
    // A datagram socket's identifier is the kernel's, not ours.
    if ((s->raw() && msg->id() != id) || msg->seq() != kSequence) continue;
    // Compared as text, so a reply from ::1 does not match an address given as 0:0:0:0:0:0:0:1.
    if (icmp::AddressText(from) != address) continue;
    out.ms = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    return out;
  }
}

}  // namespace qv::ping
