// The routing socket of macOS, in its place an rtnetlink listener: kernel
// route, address and link notifications of the current network namespace
// come out as the routing socket's message types, so a route monitor written
// for one reads the other unchanged.
//
// Thread use: one thread reads; Close may come from any other thread and
// wakes a blocked Read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qv/error.h"

namespace qv::routemon {

// Message types as the routing socket numbers them.
inline constexpr int kRtmAdd = 1;       // route added
inline constexpr int kRtmDelete = 2;    // route deleted
inline constexpr int kRtmChange = 3;    // route changed
inline constexpr int kRtmNewAddr = 12;  // address added
inline constexpr int kRtmDelAddr = 13;  // address deleted
inline constexpr int kRtmIfInfo = 14;   // interface information

// Address bits of `addrs` (which addresses the message carries).
inline constexpr uint32_t kRtaDst = 0x1;
inline constexpr uint32_t kRtaGateway = 0x2;
inline constexpr uint32_t kRtaNetmask = 0x4;
inline constexpr uint32_t kRtaIfa = 0x20;

struct RouteMessage {
  int type = 0;
  uint32_t addrs = 0;    // kRta* bits
  int32_t flags = 0;     // interface flags for kRtmIfInfo, route flags otherwise
  uint16_t index = 0;    // interface index
  bool link_up = false;  // kRtmIfInfo: the interface is up
};

// Translates one buffer of netlink messages; anything it does not know is
// left out. Outside bytes: never reads past `size`.
std::vector<RouteMessage> ParseNetlink(const uint8_t* data, size_t size);

class RouteSocket {
 public:
  RouteSocket() = default;
  ~RouteSocket();
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // Subscribes to IPv4 and IPv6 route, address and link changes.
  Error Open();
  // Waits for the next batch; an error once closed or when the socket fails.
  Result<std::vector<RouteMessage>> Read();
  // Ends a waiting or later Read; safe to call twice.
  void Close();

 private:
  int fd_ = -1;
  int wake_ = -1;  // eventfd: Close signals it; fd_ and wake_ live until the destructor
};

}  // namespace qv::routemon
