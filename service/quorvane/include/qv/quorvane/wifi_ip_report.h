// The Wi-Fi address report: the device's IPv4 addresses posted to the
// management server, retried after a pause.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"

namespace qv::quorvane {

struct IpReportOptions {
  Clock* clock = &RealClock();
  std::chrono::milliseconds retry_wait{10000};
  // Empty: the IPv4 addresses of the interfaces that are up, not loopback
  // and not tunnels, sorted.
  std::function<std::vector<std::string>()> addresses;
  // Empty: POST /api/v1/wifi/report.
  std::function<Error(const Context&, const std::vector<std::string>&)> post;
};

// At most retries + 1 attempts; a failed one waits retry_wait (also after the
// last). Ends early when stop is cancelled. True when a report went through.
bool ReportWifiIP(const IpReportOptions& o, const Context& stop, int retries);

// The device's IPv4 addresses as the report sends them.
std::vector<std::string> DeviceIPv4Addrs();

}  // namespace qv::quorvane
