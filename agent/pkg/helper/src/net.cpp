#include "qv/agent/helper/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace qv::agent::helper {

namespace {

std::string MacText(const sockaddr_ll* ll) {
  if (ll->sll_halen != 6) return "";
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
  return buf;
}

}  // namespace

std::vector<InterfaceAddress> GetInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::map<std::string, std::string> macs;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
      macs[a->ifa_name] = MacText(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
    }
  }
  // getifaddrs lists interfaces in the kernel's index order.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) continue;
      std::memcpy(&v4, &s6->sin6_addr.s6_addr[12], 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;  // loopback
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &v4, text, sizeof text)) continue;
    out.push_back({a->ifa_name, macs[a->ifa_name], text});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace qv::agent::helper
