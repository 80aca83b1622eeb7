// The network facts the desktop client is shown: interfaces with their
// services, addresses, gateways and DNS servers; the routing tables; a name
// looked up through one chosen DNS server; and the DNS servers of the
// primary network service. Stateless; callable from several tasks at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/error.h"

namespace qv::it_tools {

// One service of the current network set, from the dynamic store.
struct SCIPInfo {
  std::string ConfigMethod;
  std::string Router;
};
struct SCDNSInfo {
  std::vector<std::string> ServerAddresses;
};
struct ServiceInfo {
  std::string ServiceName;     // Setup:/Network/Service/<id> UserDefinedName
  std::string InterfaceName;   // .../Interface UserDefinedName
  std::string InterfaceType;   // .../Interface Type
  std::string Hardware;        // .../Interface Hardware
  std::string DeviceName;      // .../Interface DeviceName ("en0")
  SCIPInfo SetupIPv4, SetupIPv6, StateIPv4, StateIPv6;
  SCDNSInfo SetupDNS, StateDNS;
};

// One row of the interface list.
struct Interface {
  std::string Name;
  int Type = 1;    // 0 Wi-Fi, 1 any other kind
  int Status = 2;  // 0 global address, 1 link reported and not inactive, 2 else
  std::vector<std::string> Ipv4;
  std::vector<std::string> Ipv6;
  std::string Mac;
  std::string Ssid;
  int Signal = 0;
  std::string Auth;
  std::string Gateway;
  std::vector<std::string> Dns;
  bool Dhcp = false;
};

struct Route {
  std::string Destination;
  std::string Netmask;
  std::string Gateway;
  std::string Interface;
  bool operator==(const Route&) const = default;
};

// The Wi-Fi facts GetInterfaces merges into a Wi-Fi interface's row.
struct WiFiFacts {
  std::string Ssid;
  int Rssi = 0;
  std::string Auth;  // the security number's name
};

// The signal level of an RSSI: 0 for 0, 3 from -55 up, 2 from -68 to -56,
// 1 below -68.
int SignalLevel(int rssi);

struct InterfacesOptions {
  // Wi-Fi facts by interface name; empty: no interface is Wi-Fi.
  std::function<std::map<std::string, WiFiFacts>()> wifi;
};

// Interfaces of the services that have a device, sorted stably by Status.
std::vector<Interface> GetInterfaces(const InterfacesOptions& options = {});

// The services of the dynamic store's current set, in service order.
std::vector<ServiceInfo> ReadServices();

// IPv4 rows, then IPv6 rows; empty when the IPv4 table cannot be read.
std::vector<Route> GetRoutingTable();

// The addresses `server` (an IP address, port 53) gives for `host`, A and
// AAAA, within `limit`; an error when it answers nothing, garbage, an error
// code, or not in time.
Result<std::vector<std::string>> LookupHost(const std::string& host, const std::string& server,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(2000),
                                            const Context& ctx = Context::Background());

// The addresses the system's resolver configuration gives for `host` (the
// hosts file and the name servers of resolv.conf, or `servers`, c-ares's
// "ip[:port],..." form, when given), A and AAAA in the system's order,
// within `limit`. It runs on the calling thread and starts none, so a
// resolver that never answers costs one socket per lookup until the limit
// or ctx ends it. Errors: "lookup <host>: i/o timeout" (code ETIMEDOUT),
// "lookup <host>: operation was canceled", "lookup <host>: no such host",
// or "lookup <host>: " and the resolver's words.
Result<std::vector<std::string>> LookupSystem(const std::string& host, std::chrono::milliseconds limit,
                                              const Context& ctx = Context::Background(),
                                              const std::string& servers = "");

// Sets the DNS servers of the primary service to the non-empty entries, or
// restores the automatic ones when none is left. Nothing changes without a
// primary service or when the service's DNS is switched off.
void SetResolvers(const std::vector<std::string>& servers);

}  // namespace qv::it_tools
