// The network the Mac is on now: the default interface, its kind, addresses,
// hardware address and DNS servers, the routing table, and the Wi-Fi facts
// when the default route goes over Wi-Fi; the gateway of a wired default
// route and the DHCP renewal that recovers a wired link. Stateless; every
// tool runs under a time limit and gets interface names as arguments.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/error.h"

namespace qv::system {

struct NetWiFiInfo {
  std::string SSID;
  std::string BSSID;
  int Channel = 0;
  int Signal = 0;  // level 0 to 3
};

struct NetworkInfo {
  int Type = 1;                  // 0 the default interface is Wi-Fi, 1 any other kind
  std::vector<std::string> IP;   // global unicast, IPv4 first
  std::vector<std::string> DNS;  // IPv4 first
  std::string Mac;
  bool Online = false;
  NetWiFiInfo Wifi;
  std::string Hosts;  // filled by the network diagnosis
  std::string RouteTable;
};
void to_json(nlohmann::json& j, const NetworkInfo& n);

struct NetworkOptions {
  // The current Wi-Fi state, read when the default interface is Wi-Fi;
  // empty: no facts.
  std::function<NetWiFiInfo()> current_wifi;
};

// Never fails: missing facts stay empty, Online false.
NetworkInfo GetNetworkInfo(const NetworkOptions& options = {});

// (gateway, interface) of the default route. Errors: the route tool's,
// "gateway is empty", "default is not wired".
Result<std::pair<std::string, std::string>> GetDefaultWiredGateway();

// ipconfig set <if> BOOTP, then DHCP: a new lease. The second run's error.
Error RefreshDHCP(const std::string& interface);

// The interface of the IPv4 default route, else of the IPv6 one; "interface
// is empty" when neither names one.
Result<std::string> GetDefaultInterface();
Result<std::string> GetDefaultInterfaceMac();

// The kind "ifconfig -v" reports ("Wi-Fi", "Ethernet"); empty when unknown.
std::string InterfaceKind(const std::string& interface);

std::vector<std::string> RemoveDuplicatesAndEmpty(const std::vector<std::string>& list);

}  // namespace qv::system
