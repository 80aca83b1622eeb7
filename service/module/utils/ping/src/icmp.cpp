/*
 * Builds echo requests, opens the ICMP socket and finds the message in what the socket receives.
 * Open decides between a raw and a datagram socket, and that choice travels with the Socket as
 * raw(), because Strip needs it to know whether an IPv4 header comes first.
 */
#include "qv/utils/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/endian.h"

namespace qv::icmp {

// Adds big-endian 16-bit words, an odd last byte counting as the high half of a word. Carries are
// folded back until none is left, then the sum is inverted. Bytes 01 02 03 give 0x0102 + 0x0300 =
// 0x0402, and so 0xfbfd.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += LoadBE16(p + i);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> EchoRequest(int family, uint16_t id, uint16_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> pkt(kHeaderLen + payload.size(), 0);
  if (!payload.empty()) std::memcpy(pkt.data() + kHeaderLen, payload.data(), payload.size());
  pkt[0] = family == AF_INET ? kEchoRequest4 : kEchoRequest6;
  StoreBE16(pkt.data() + 4, id);
  StoreBE16(pkt.data() + 6, seq);
  // Comes last, since the sum covers the identifier, sequence number and payload, with its own
  // field still zero.
  if (family == AF_INET) StoreBE16(pkt.data() + 2, Checksum(pkt.data(), pkt.size()));
  return pkt;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before it is overwritten, or it would leak. The
    // self-move test above keeps a socket from closing itself.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    raw_ = o.raw_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Socket> Open(int family, bool fallback) {
  int proto = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
  if (fd >= 0) return Socket(fd, true);
  // Saved at once, before another call can change errno.
  int raw_err = errno;
  if (!fallback) return ErrnoError("socket: raw icmp", raw_err);
  fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
  if (fd < 0) return ErrnoError("socket: icmp", errno);
  return Socket(fd, false);
}

uint16_t Message::id() const { return LoadBE16(data + 4); }
uint16_t Message::seq() const { return LoadBE16(data + 6); }

std::optional<Message> Strip(int family, bool raw, const uint8_t* p, size_t n) {
  if (family == AF_INET && raw) {
    if (n < 20 || (p[0] >> 4) != 4) return std::nullopt;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, so at
    // least 28 bytes must have arrived.
    size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || n < ihl + kHeaderLen) return std::nullopt;
    return Message{p + ihl, n - ihl};
  }
  if (n < kHeaderLen) return std::nullopt;
  return Message{p, n};
}

std::string AddressText(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, text, sizeof text)) return "";
  } else if (sa.ss_family == AF_INET6) {
    if (!::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, text, sizeof text)) return "";
  } else {
    return "";
  }
  return text;
}

}  // namespace qv::icmp
