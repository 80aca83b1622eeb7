// What the device, network and DNS methods are given: their timings, with
// the service's defaults, and the Wi-Fi facts of the Wi-Fi layer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/it_tools/it_tools.h"
#include "qv/net/api.h"
#include "qv/system/network.h"

namespace qv::quorvane {

struct NetworkHooks {
  // The runtime stream: the CPU window of one sample and the pause after
  // each sample sent.
  std::chrono::milliseconds runtime_cpu_window{1000};
  std::chrono::milliseconds runtime_pause{2000};
  // The bound of each lookup of the DNS recommendation.
  std::chrono::milliseconds dns_lookup_limit{2000};
  // Wi-Fi facts by interface name, for the interface list; empty: none.
  std::function<std::map<std::string, it_tools::WiFiFacts>()> wifi_facts;
  // The current Wi-Fi network, for the network information; empty: none.
  std::function<system::NetWiFiInfo()> current_wifi;
};

// The measuring step of the DNS recommendation, apart from the method so
// that its parts can be checked on their own.
struct DNSSiteDelay {
  std::string name;
  int delay = 0;
};
struct DNSServerDelay {
  std::string name, ip;
  int delay = 0;
  std::vector<DNSSiteDelay> websites;
};
using LookupFn = std::function<Result<std::vector<std::string>>(const std::string& host, const std::string& server)>;

// The host a test web site is resolved by: the URL's host without port when
// the URL has one, else the URL text itself.
std::string SiteDomain(const std::string& url);
// A server's delay from its sites' delays: -1 when any is below 0 or above
// 1999, else their mean (integer division); 0 without sites.
int ServerDelay(const std::vector<DNSSiteDelay>& sites);
// Resolves every site through every server, a bounded number of pairs at
// a time, and waits for all. A site's delay is the whole milliseconds its
// lookup took, at most 2000; -1 when its lookup failed or gave no address,
// however long it took; 2000 for a pair not begun within 2000 ms of the
// start. Elapsed time is read from `clock`.
std::vector<DNSServerDelay> CheckDNSRecommendList(net::ITDNSConfig& config, const LookupFn& lookup,
                                                  Clock& clock = RealClock());

}  // namespace qv::quorvane
