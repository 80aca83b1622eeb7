#include "qv/utils/ping.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "qv/endian.h"

namespace qv::ping {

namespace {

// ICMP message types and sizes of the echo exchange.
constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr size_t kHeader = 8;
constexpr uint16_t kSequence = 1;

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += LoadBE16(p + i);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

struct Socket {
  int fd = -1;
  bool raw = false;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

Error Open(int family, Socket& s) {
  int proto = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  s.fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
  s.raw = s.fd >= 0;
  if (s.fd < 0) s.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
  if (s.fd < 0) return ErrnoError("socket: icmp", errno);
  return Error();
}

}  // namespace

PingResult SendPing(const std::string& address, uint32_t limit_ms, int size) {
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
  Socket s;
  if (Error e = Open(family, s); !e.ok()) {
    out.err = e;
    return out;
  }
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(::getpid());
  std::vector<uint8_t> pkt(kHeader + static_cast<size_t>(std::max(size, 0)), 0);
  pkt[0] = family == AF_INET ? kEchoRequest4 : kEchoRequest6;
  StoreBE16(pkt.data() + 4, id);
  StoreBE16(pkt.data() + 6, kSequence);
  for (size_t i = kHeader; i < pkt.size(); i++) pkt[i] = static_cast<uint8_t>(i);
  if (family == AF_INET) {  // the kernel sums ICMPv6 itself
    uint16_t sum = Checksum(pkt.data(), pkt.size());
    StoreBE16(pkt.data() + 2, sum);
  }
  auto start = std::chrono::steady_clock::now();
  if (::sendto(s.fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len) < 0) {
    int err = errno;
    // An unreachable address answers nothing: the limit, as for silence.
    if (err != ENETUNREACH && err != EHOSTUNREACH) out.err = ErrnoError("sendto " + address, err);
    return out;
  }
  auto deadline = start + std::chrono::milliseconds(limit_ms);
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return out;
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    auto now = std::chrono::steady_clock::now();
    const uint8_t* icmp = buf.data();
    size_t len = static_cast<size_t>(n);
    if (family == AF_INET && s.raw) {  // a raw IPv4 socket hands over the IP header too
      size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (len < ihl + kHeader) continue;
      icmp += ihl;
      len -= ihl;
    }
    if (len < kHeader || icmp[0] != (family == AF_INET ? kEchoReply4 : kEchoReply6)) continue;
    uint16_t got_id = LoadBE16(icmp + 4);
    uint16_t got_seq = LoadBE16(icmp + 6);
    if ((s.raw && got_id != id) || got_seq != kSequence) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr);
    if (!::inet_ntop(family, src, text, sizeof text) || address != text) continue;
    out.ms = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    return out;
  }
}

}  // namespace qv::ping
