/*
 * Builds a picture of the current network from the text output of macOS tools and the interface
 * list. The default route comes first: the interface it names decides which kind, addresses and
 * hardware address are read. The wired gateway lookup asks for the IPv4 route on its own, without
 * the IPv6 fallback that GetDefaultInterface has.
 */
#include "qv/system/network.h"

#include <algorithm>
#include <cstdio>

#include "qv/helper/convert.h"
#include "qv/it_tools/netif.h"
#include "qv/it_tools/parse.h"
#include "qv/it_tools/run.h"
#include "qv/service/logger.h"

namespace qv::system {
namespace {

using it_tools::RunTool;

// The interface "route -n get [-inet6] default" names; empty when none.
std::string RouteInterface(bool inet6) {
  std::vector<std::string> args = {"-n", "get"};
  if (inet6) args.push_back("-inet6");
  args.push_back("default");
  auto r = RunTool("/sbin/route", args);
  return r.ok() ? it_tools::RouteGetInterface(r.output) : "";
}

// IPv4 entries in front (so several end up in reverse order), the others
// at the end.
void Place(std::vector<std::string>& list, const std::string& entry, bool v4) {
  // For example, v4 A, v6 X, v4 B placed in that order give B, A, X.
  if (v4) {
    list.insert(list.begin(), entry);
  } else {
    list.push_back(entry);
  }
}

}  // namespace

void to_json(nlohmann::json& j, const NetworkInfo& n) {
  // The wifi object is written even off Wi-Fi, then with empty strings and zeros.
  j = {{"type", n.Type},
       {"ip", n.IP},
       {"dns", n.DNS},
       {"mac", n.Mac},
       {"online", n.Online},
       {"wifi", {{"ssid", n.Wifi.SSID}, {"bssid", n.Wifi.BSSID}, {"channel", n.Wifi.Channel}, {"signal", n.Wifi.Signal}}},
       {"hosts", n.Hosts},
       {"route_table", n.RouteTable}};
}

std::vector<std::string> RemoveDuplicatesAndEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (auto& s : list) {
    // Keeps the first occurrence and the input order: b, "", a, b gives b, a. The search is
    // linear, which suits short lists.
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::string InterfaceKind(const std::string& interface) {
  // The name becomes a tool argument, so a malformed one is turned away before anything runs.
  if (!it_tools::ValidInterfaceName(interface)) return "";
  auto r = RunTool("/sbin/ifconfig", {"-v", interface});
  return it_tools::IfconfigType(r.output);
}

Result<std::string> GetDefaultInterface() {
  std::string name = RouteInterface(false);
  if (name.empty()) name = RouteInterface(true);
  if (name.empty()) return Error("interface is empty");
  return name;
}

Result<std::string> GetDefaultInterfaceMac() {
  auto name = GetDefaultInterface();
  if (!name.ok()) return name.error();
  it_tools::NetIf itf;
  if (!it_tools::FindInterface(*name, itf)) return Error("route ip+net: no such network interface");
  return itf.mac;
}

NetworkInfo GetNetworkInfo(const NetworkOptions& options) {
  NetworkInfo info;
  QVLOGLN("GetNetworkInfo");
  auto name = GetDefaultInterface();
  if (!name.ok()) return info;
  // Provisional: a default route exists, but Online is cleared again below if the interface it
  // names is not found.
  info.Online = true;
  QVLOGLN("Default interface:", *name);
  std::string kind = InterfaceKind(*name);
  QVLOGLN("Type:", kind);
  if (kind == "Wi-Fi") {
    info.Type = 0;
    if (options.current_wifi) info.Wifi = options.current_wifi();
    QVLOG("Current Wi-fi: {{SSID:{} BSSID:{} Channel:{} Signal:{}}}", info.Wifi.SSID, info.Wifi.BSSID, info.Wifi.Channel,
          info.Wifi.Signal);
  }
  it_tools::NetIf itf;
  if (!it_tools::FindInterface(*name, itf)) {
    std::printf("route ip+net: no such network interface\n");
    info.Online = false;
    return info;
  }
  info.Mac = itf.mac;
  std::string all;
  for (auto& a : itf.addrs) all += (all.empty() ? "" : " ") + a.ip;
  QVLOGLN("IP:", "[" + all + "]");
  for (auto& a : itf.addrs) {
    // The log line above shows every address; only global unicast ones are reported, so link-local
    // ones drop out here.
    if (a.global_unicast) Place(info.IP, a.ip, a.v4);
  }
  auto dns = RunTool("/usr/sbin/scutil", {"--dns"});
  if (dns.ok()) {
    // Duplicates go first because Place does not check for them. A colon marks an IPv6 server.
    for (auto& s : RemoveDuplicatesAndEmpty(it_tools::ScutilNameservers(dns.output)))
      Place(info.DNS, s, s.find(':') == std::string::npos);
  }
  auto routes = RunTool("/usr/sbin/netstat", {"-nr"});
  if (routes.ok()) {
    info.RouteTable = routes.output;
    QVLOGLN(routes.output);
  }
  return info;
}

Result<std::pair<std::string, std::string>> GetDefaultWiredGateway() {
  auto r = RunTool("/sbin/route", {"-n", "get", "default"});
  if (!r.ok()) return r.error;
  auto m = helper::StringToMap(r.output);
  // operator[] yields an empty string for a missing key, so a missing and an empty value end in
  // the same error.
  std::string itf = m["interface"], gw = m["gateway"];
  if (r.output.empty() || itf.empty() || gw.empty()) return Error("gateway is empty");
  if (!it_tools::ValidInterfaceName(itf)) return Error("invalid interface name");
  // Only "Wi-Fi" is refused; an empty, unknown kind passes as wired.
  if (InterfaceKind(itf) == "Wi-Fi") return Error("default is not wired");
  return std::make_pair(gw, itf);
}

Error RefreshDHCP(const std::string& interface) {
  // Checked before either run, so a rejected name changes no interface settings.
  if (!it_tools::ValidInterfaceName(interface)) return Error("invalid interface name");
  (void)RunTool("/usr/sbin/ipconfig", {"set", interface, "BOOTP"});  // only the switch back matters
  return RunTool("/usr/sbin/ipconfig", {"set", interface, "DHCP"}).error;
}

}  // namespace qv::system
