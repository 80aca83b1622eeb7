/*
 * Builds the interface list and the routing table from the dynamic store, the kernel's interfaces
 * and tool output. ReadServices follows the stored service order, gathers the records of each
 * service into one JSON object and has ParseServiceInfos decode the whole list. GetInterfaces
 * joins each service to its kernel interface and its Wi-Fi facts by device name. Nothing is kept
 * between calls.
 */
#include <algorithm>

#include "qv/dynstore/dynstore.h"
#include "qv/it_tools/it_tools.h"
#include "qv/it_tools/netif.h"
#include "qv/it_tools/parse.h"
#include "qv/it_tools/run.h"

namespace qv::it_tools {
namespace {

// The services' keys of the dynamic store, "%@" standing for the service id.
constexpr std::pair<const char*, const char*> kServiceKeys[] = {
    {"service", "Setup:/Network/Service/%@"},          {"interface", "Setup:/Network/Service/%@/Interface"},
    {"setup_ipv4", "Setup:/Network/Service/%@/IPv4"},  {"setup_ipv6", "Setup:/Network/Service/%@/IPv6"},
    {"setup_dns", "Setup:/Network/Service/%@/DNS"},    {"state_ipv4", "State:/Network/Service/%@/IPv4"},
    {"state_ipv6", "State:/Network/Service/%@/IPv6"},  {"state_dns", "State:/Network/Service/%@/DNS"},
};

// The pattern must contain "%@": without it find gives npos and replace throws std::out_of_range.
std::string KeyFor(std::string pattern, const std::string& id) {
  pattern.replace(pattern.find("%@"), 2, id);
  return pattern;
}

// The link status that "ifconfig -v" reports for the device.
int LinkStatus(const std::string& device) {
  ToolResult r = RunTool("/sbin/ifconfig", {"-v", device});
  // A failed run counts as 2, the same as a device that reports no link.
  if (!r.ok()) return 2;
  return IfconfigStatus(r.output);
}

// Prefers the configured value and falls back to the live one. The result refers to one of the
// arguments, so it must not outlive them.
template <class T>
const T& FirstSet(const T& setup, const T& state) {
  return setup.empty() ? state : setup;
}

}  // namespace

int SignalLevel(int rssi) {
  // Zero has to be tested first, since it would also pass the -55 test and count as the strongest
  // level.
  if (rssi == 0) return 0;
  if (rssi >= -55) return 3;
  if (rssi >= -68) return 2;
  return 1;
}

std::vector<ServiceInfo> ReadServices() {
  auto global = dynstore::GetValue("Setup:/Network/Global/IPv4");
  if (!global.ok() || !global->is_object()) return {};
  auto order = global->find("ServiceOrder");
  if (order == global->end() || !order->is_array()) return {};
  nlohmann::json list = nlohmann::json::array();
  for (auto& id : *order) {
    if (!id.is_string()) continue;
    nlohmann::json obj = nlohmann::json::object();
    for (auto [name, pattern] : kServiceKeys) {
      auto v = dynstore::GetValue(KeyFor(pattern, id.get<std::string>()));
      // A missing or null record leaves its key out, which ParseServiceInfos reads as empty
      // fields.
      if (v.ok() && !v->is_null()) obj[name] = *v;
    }
    list.push_back(std::move(obj));
  }
  return ParseServiceInfos(list.dump());
}

std::vector<Interface> GetInterfaces(const InterfacesOptions& options) {
  // Calling an empty std::function would throw, so an unset option becomes an empty map.
  std::map<std::string, WiFiFacts> wifi = options.wifi ? options.wifi() : std::map<std::string, WiFiFacts>{};
  std::vector<NetIf> system = SystemInterfaces();
  std::vector<Interface> rows;
  for (const ServiceInfo& s : ReadServices()) {
    // The device name reaches ifconfig as an argument; a name that is not
    // an interface name is no service of ours.
    if (s.DeviceName.empty() || !ValidInterfaceName(s.DeviceName)) continue;
    Interface row;
    row.Status = LinkStatus(s.DeviceName);
    auto sys = std::find_if(system.begin(), system.end(), [&](const NetIf& i) { return i.name == s.DeviceName; });
    if (sys != system.end()) {
      row.Mac = sys->mac;
      for (const NetAddr& a : sys->addrs) {
        (a.v4 ? row.Ipv4 : row.Ipv6).push_back(a.ip);
        // One global address overrides the link status: a device at 2 still ends at 0.
        if (a.global_unicast) row.Status = 0;
      }
    }
    row.Dhcp = s.SetupIPv4.ConfigMethod == "DHCP";
    row.Name = s.ServiceName.empty() ? s.InterfaceName : s.ServiceName;
    row.Gateway = FirstSet(s.SetupIPv4.Router, s.StateIPv4.Router);
    row.Dns = FirstSet(s.SetupDNS.ServerAddresses, s.StateDNS.ServerAddresses);
    auto w = wifi.find(s.DeviceName);
    if (w != wifi.end()) {
      row.Type = 0;
      row.Ssid = w->second.Ssid;
      row.Auth = w->second.Auth;
      row.Signal = SignalLevel(w->second.Rssi);
    }
    rows.push_back(std::move(row));
  }
  // Stability keeps the service order among equals: A=2, B=0, C=1, D=0 comes out as B, D, C, A.
  std::stable_sort(rows.begin(), rows.end(), [](const Interface& a, const Interface& b) { return a.Status < b.Status; });
  return rows;
}

std::vector<Route> GetRoutingTable() {
  ToolResult v4 = RunTool("/usr/sbin/netstat", {"-nr", "-f", "inet"});
  if (!v4.ok()) return {};
  std::vector<Route> rows = ParseRoutes(v4.output, false);
  ToolResult v6 = RunTool("/usr/sbin/netstat", {"-nr", "-f", "inet6"});
  // A failed IPv6 run still leaves the IPv4 rows.
  if (!v6.ok()) return rows;
  auto more = ParseRoutes(v6.output, true);
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

}  // namespace qv::it_tools
