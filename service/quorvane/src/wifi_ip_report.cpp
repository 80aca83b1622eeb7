#include "qv/quorvane/wifi_ip_report.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "qv/net/api.h"
#include "qv/service/logger.h"

namespace qv::quorvane {

std::vector<std::string> DeviceIPv4Addrs() {
  std::vector<std::string> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
        (i->ifa_flags & IFF_LOOPBACK) || std::string_view(i->ifa_name).rfind("utun", 0) == 0)
      continue;
    in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    uint32_t v = ntohl(a.s_addr);
    uint8_t first = static_cast<uint8_t>(v >> 24);
    if (v == 0 || v == 0xFFFFFFFFu || first == 127 || first >= 224 || (v & 0xFFFF0000u) == 0xA9FE0000u) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a, text, sizeof text)) out.push_back(text);
  }
  ::freeifaddrs(all);
  std::sort(out.begin(), out.end());
  return out;
}

bool ReportWifiIP(const IpReportOptions& o, const Context& stop, int retries) {
  for (int attempt = 0; attempt <= retries; ++attempt) {
    std::vector<std::string> addrs = o.addresses ? o.addresses() : DeviceIPv4Addrs();
    Error err = o.post ? o.post(stop, addrs) : net::ReportWiFiIP(stop, addrs).err;
    if (err.ok()) return true;
    QVLOGLN("report wifi ip error:", err);
    if (o.clock->Sleep(o.retry_wait, stop)) return false;
  }
  return false;
}

}  // namespace qv::quorvane
