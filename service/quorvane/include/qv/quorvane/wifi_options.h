// What the Wi-Fi and wired methods and the network watchers of the front end
// take when it is made: the Wi-Fi client's settings, the watchers' timings
// and the network facts that other modules provide.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/wifi/client.h"
#include "qv/wlan/backend.h"

namespace qv::quorvane {

struct WiredGateway {
  std::string address;
  std::string interface;
};

struct WifiOptions {
  // The Wi-Fi tool; empty: bin/wlanjoin in the service's folder.
  std::string wlanjoin;
  // The key of the desktop client's hidden passwords (32 characters), a
  // setting only root may read (wifi::LoadHiddenPasswordKey). Empty: hidden
  // passwords are refused.
  std::string hidden_password_key;
  wifi::Timings client;  // the Wi-Fi client's own timings
  Clock* clock = &RealClock();
  // The Wi-Fi layer; empty: the machine's.
  std::function<std::unique_ptr<wlan::Backend>()> backend;
  // Where wired profiles are written; empty: TMPDIR, else /tmp.
  std::string temp_dir;

  // Timings of the watchers.
  std::chrono::milliseconds wired_switch_every{60000};
  std::chrono::milliseconds gateway_every{5000};
  std::chrono::milliseconds ip_watch_every{10000};
  std::chrono::milliseconds report_ip_every{300000};  // the job "report_ip"
  std::chrono::milliseconds ip_change_settle{2000};  // after a change, before the report
  std::chrono::milliseconds wifi_watch_every{60000};
  std::chrono::milliseconds connect_report_delay{2000};  // after a join, before the report

  // Facts and actions of other modules; each may be empty.
  // The default route's gateway when it is wired; an error otherwise.
  std::function<Result<WiredGateway>()> default_wired_gateway;
  // Renews the interface's DHCP lease.
  std::function<Error(const std::string& interface)> refresh_dhcp;
  // One echo to the address; the reply time (1 s or more: no answer).
  std::function<Result<std::chrono::milliseconds>(const std::string& address)> ping;
  // The device's IPv4 addresses as the address report sends them.
  std::function<std::vector<std::string>()> ipv4_addrs;
  // The server's wired 802.1X switch; an error when it cannot be fetched.
  std::function<Result<bool>(const Context& stop)> wired_enable;
  // The switch's last known value, kept across restarts (the configuration
  // cache entry "wired.enable"); empty: not kept.
  std::function<std::optional<bool>()> load_wired_enable;
  std::function<void(bool)> store_wired_enable;
};

}  // namespace qv::quorvane

namespace qv::quorvane {

struct IpReportOptions;

// Shortened timings for whole-service tests: QUORVANE_WIFI_TIMINGS holds
// "name=milliseconds" pairs separated by commas (join_poll, join_polls as a
// count, tool_timeout, profile_lifetime, report_retry, wired_switch, gateway,
// ip_watch, ip_change_settle, wifi_watch, connect_report_delay). Unset: the
// defaults stay.
Error WifiTimingsFromEnvironment(WifiOptions& wifi, IpReportOptions& report);

}  // namespace qv::quorvane
