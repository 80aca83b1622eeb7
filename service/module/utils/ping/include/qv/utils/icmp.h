// ICMP and ICMPv6 pieces shared by the echo probe and the route tracer: the
// message types, the Internet checksum, echo requests, the raw socket, and
// the reading of one received message.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::icmp {

// Message types.
inline constexpr uint8_t kEchoReply4 = 0, kUnreachable4 = 3, kEchoRequest4 = 8, kTimeExceeded4 = 11;
inline constexpr uint8_t kUnreachable6 = 1, kTimeExceeded6 = 3, kEchoRequest6 = 128, kEchoReply6 = 129;
// Type, code, checksum, identifier, sequence number.
inline constexpr size_t kHeaderLen = 8;

// The Internet checksum (RFC 1071) of n bytes.
uint16_t Checksum(const uint8_t* p, size_t n);

// An echo request with `payload` after the header. IPv4 carries its
// checksum; for ICMPv6 the kernel fills it in.
std::vector<uint8_t> EchoRequest(int family, uint16_t id, uint16_t seq, const std::vector<uint8_t>& payload = {});

// A socket closed when it goes.
class Socket {
 public:
  Socket() = default;
  Socket(int fd, bool raw) : fd_(fd), raw_(raw) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_), raw_(o.raw_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // A raw socket: it sees every ICMP message of the host (namespace), and
  // for IPv4 hands over the IP header too.
  bool raw() const { return raw_; }

 private:
  int fd_ = -1;
  bool raw_ = false;
};

// A raw ICMP (AF_INET) or ICMPv6 (AF_INET6) socket; with `fallback`, Linux's
// unprivileged datagram ICMP socket when a raw one is refused.
Result<Socket> Open(int family, bool fallback);

// The ICMP message inside what a socket of `family` received: a raw IPv4
// socket's datagram starts with the IP header, which is skipped (its length
// from the header itself); others start with the message. nullopt when the
// bytes are too short for a message header.
struct Message {
  const uint8_t* data = nullptr;
  size_t len = 0;
  uint8_t type() const { return data[0]; }
  uint16_t id() const;   // echo identifier
  uint16_t seq() const;  // echo sequence number
};
std::optional<Message> Strip(int family, bool raw, const uint8_t* p, size_t n);

// Text form of a socket address's IP ("10.0.0.1", "fd00::1"); empty for
// another family.
std::string AddressText(const sockaddr_storage& sa);

}  // namespace qv::icmp
