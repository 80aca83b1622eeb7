// How far away a host is: an ICMP echo, and the gateway's ping over HTTPS.
#pragma once

#include <chrono>
#include <string>

#include "qv/context.h"
#include "qv/error.h"
#include "qv/net/http_client.h"
#include "qv/system/system.h"

namespace qv::net {

struct [[nodiscard]] Delay {
  std::chrono::nanoseconds delay{0};
  Error err;
};

// One echo with a 1 s limit and 16 data bytes; no answer gives 1 s.
Delay Ping(const std::string& address);

// GET /vpn/ping on the gateway's API port with the gateway check and a
// limit (2 s, Timings::http_ping, unless given); a quarter of the elapsed
// time on success, the limit with the error on any failure. The address goes
// through the caller's resolver (its dns64 step) first.
Delay HTTPPing(const Context& ctx, const system::Resolver& resolver, const std::string& address, int port,
               std::chrono::milliseconds limit = Timings{}.http_ping);

}  // namespace qv::net
