// One pass of the wired-link watch: ping the gateway of a wired default
// route and renew the interface's DHCP lease at the third failure in a row
// (once per run of failures). The caller owns the loop and its timer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "qv/error.h"

namespace qv::system {

class GatewayWatch {
 public:
  struct Options {
    // (gateway, interface) of a wired default route; default: the route's.
    std::function<Result<std::pair<std::string, std::string>>()> gateway;
    // One echo to the gateway: its reply time (the limit, 1 s, when no
    // answer came) and the error of the attempt.
    std::function<std::pair<std::chrono::milliseconds, Error>(const std::string& address)> ping;
    // Renews the interface's lease; default: RefreshDHCP.
    std::function<Error(const std::string& interface)> refresh;
  };
  explicit GatewayWatch(Options options);

  // One pass. `wired_enabled`: the management server's wired switch; off
  // clears the count. A default route that is missing or not wired leaves
  // the count as it is. True when this pass renewed the lease.
  bool Step(bool wired_enabled);
  // Consecutive failed pings so far.
  int Failures() const { return failures_; }

 private:
  Options options_;
  int failures_ = 0;
};

}  // namespace qv::system
