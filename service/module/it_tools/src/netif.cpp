/*
 * Reads the kernel's interfaces through getifaddrs, which lists an interface once for each of its
 * addresses, and folds these entries into one NetIf per name. The link-layer entry supplies the
 * hardware address, and the IPv4 and IPv6 entries supply addresses that IsGlobalUnicast
 * classifies. Each call takes a fresh snapshot, and FindInterface searches such a snapshot.
 */
#include "qv/it_tools/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qv::it_tools {
namespace {

std::string MacText(const unsigned char* b, int len) {
  if (len <= 0 || std::all_of(b, b + len, [](unsigned char c) { return c == 0; })) return "";
  std::string out;
  // Room for the longest part, a colon with two digits, and its terminator.
  char part[4];
  for (int i = 0; i < len; i++) {
    std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", b[i]);
    out += part;
  }
  return out;
}

// Finds the entry of that name or appends one. The reference holds until the next call, because
// push_back may move the elements.
NetIf& Entry(std::vector<NetIf>& list, const char* name) {
  for (auto& i : list) {
    if (i.name == name) return i;
  }
  NetIf n;
  n.name = name;
  n.index = static_cast<int>(if_nametoindex(name));
  list.push_back(std::move(n));
  return list.back();
}

}  // namespace

bool IsGlobalUnicast(std::string_view ip) {
  std::string s(ip);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    uint32_t v = ntohl(a4.s_addr);
    if (v == 0 || v == 0xffffffffu) return false;
    // A top nibble of 0xe covers first octets 224 to 239.
    if ((v >> 24) == 127 || (v >> 28) == 0xe) return false;  // loopback, multicast
    if ((v >> 16) == 0xa9fe) return false;                   // 169.254/16
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    // A mapped address follows the IPv4 rules. The recursion ends after one step, since dotted
    // text parses as IPv4.
    return IsGlobalUnicast(buf);
  }
  return !IN6_IS_ADDR_UNSPECIFIED(&a6) && !IN6_IS_ADDR_LOOPBACK(&a6) && !IN6_IS_ADDR_MULTICAST(&a6) &&
         !IN6_IS_ADDR_LINKLOCAL(&a6);
}

std::vector<NetIf> SystemInterfaces() {
  std::vector<NetIf> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (ifaddrs* p = all; p; p = p->ifa_next) {
    NetIf& e = Entry(list, p->ifa_name);
    e.up = (p->ifa_flags & IFF_UP) != 0;
    e.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    // Checked after Entry, so an interface without any address is still listed with its flags.
    if (!p->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    switch (p->ifa_addr->sa_family) {
      case AF_PACKET: {
        auto* ll = reinterpret_cast<sockaddr_ll*>(p->ifa_addr);
        // The reported length can exceed the room in sll_addr; the minimum keeps MacText inside
        // the array.
        e.mac = MacText(ll->sll_addr, std::min<int>(ll->sll_halen, sizeof ll->sll_addr));
        break;
      }
      case AF_INET:
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
        e.addrs.push_back({buf, true, IsGlobalUnicast(buf)});
        break;
      case AF_INET6:
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, buf, sizeof buf);
        e.addrs.push_back({buf, false, IsGlobalUnicast(buf)});
        break;
      default:
        break;
    }
  }
  freeifaddrs(all);
  std::stable_sort(list.begin(), list.end(), [](const NetIf& a, const NetIf& b) { return a.index < b.index; });
  return list;
}

bool FindInterface(std::string_view name, NetIf& out) {
  for (auto& i : SystemInterfaces()) {
    if (i.name == name) {
      // out is written on a match alone and otherwise keeps its old content.
      out = std::move(i);
      return true;
    }
  }
  return false;
}

}  // namespace qv::it_tools
