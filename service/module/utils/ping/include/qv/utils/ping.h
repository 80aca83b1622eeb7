// One ICMP echo to an address literal: a raw ICMP socket as root, else
// Linux's unprivileged ping socket.
#pragma once

#include <cstdint>
#include <string>

#include "qv/error.h"

namespace qv::ping {

struct PingResult {
  uint32_t ms = 0;  // reply time in whole milliseconds; the limit when none came
  Error err;        // the socket could not be opened or written
};

// Sends one echo request with `size` data bytes and waits up to `limit_ms`
// for the reply whose source address, written as text, equals `address`
// exactly. A text that is not an address literal sends nothing.
[[nodiscard]] PingResult SendPing(const std::string& address, uint32_t limit_ms, int size);

}  // namespace qv::ping
