#include <charconv>
#include <cstdlib>
#include <map>

#include "qv/quorvane/wifi_ip_report.h"
#include "qv/quorvane/wifi_options.h"

namespace qv::quorvane {

Error WifiTimingsFromEnvironment(WifiOptions& w, IpReportOptions& r) {
  const char* env = std::getenv("QUORVANE_WIFI_TIMINGS");
  if (!env || !*env) return Error();
  using ms = std::chrono::milliseconds;
  const std::map<std::string, ms*> durations = {
      {"join_poll", &w.client.join_poll},         {"tool_timeout", &w.client.tool_timeout},
      {"profile_lifetime", &w.client.profile_lifetime}, {"report_retry", &r.retry_wait},
      {"wired_switch", &w.wired_switch_every},    {"gateway", &w.gateway_every},
      {"ip_watch", &w.ip_watch_every},            {"ip_change_settle", &w.ip_change_settle},
      {"wifi_watch", &w.wifi_watch_every},        {"connect_report_delay", &w.connect_report_delay}};
  std::string_view rest = env;
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find(','));
    rest = pair.size() < rest.size() ? rest.substr(pair.size() + 1) : std::string_view();
    size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    long long value = -1;
    if (eq != std::string_view::npos) {
      std::string_view v = pair.substr(eq + 1);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (ec != std::errc() || p != v.data() + v.size()) value = -1;
    }
    if (value < 0) return Error("QUORVANE_WIFI_TIMINGS: bad entry " + std::string(pair));
    if (name == "join_polls") {
      w.client.join_polls = static_cast<int>(value);
    } else if (auto it = durations.find(name); it != durations.end()) {
      *it->second = ms(value);
    } else {
      return Error("QUORVANE_WIFI_TIMINGS: unknown timing " + name);
    }
  }
  return Error();
}

}  // namespace qv::quorvane
