// The network diagnosis's checks: the local network, the system proxy and
// other VPN services, the company VPN gateway, the reachability of the
// management server's list of sites, and the DNS and HTTP checks of one
// address the user types in. Each check returns an item type, a success
// flag and a detail record; failures show only there, as a raw error text
// (uploaded with feedback) and a translated explanation (shown to the user).
//
// A Checker holds what the checks reach (Options) and no state of its own:
// any number of checks may run at once on one Checker.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/net/api.h"
#include "qv/net/http_client.h"
#include "qv/system/network.h"
#include "qv/system/system.h"
#include "qv/vpn/manager.h"

namespace qv::diagnose {

// One diagnosis item: "network", "proxy", "vpn", "api", "dns", "advance".
struct Item {
  std::string Type;
  bool Success = false;
  nlohmann::json Data;  // the item's record under its keys ("info")
};
void to_json(nlohmann::json& j, const Item& i);

struct AccessItem {
  std::string Name, URL;
  bool Success = false;
  std::string Error, ErrorMsg;  // ErrorMsg is never serialised
  std::string DNS;              // name-resolution time as duration text
  std::vector<std::string> IP;
  int64_t Delay = 0, Jitter = 0;  // ms
  std::string Telnet, TraceRoute;
};
void to_json(nlohmann::json& j, const AccessItem& a);

struct NetworkAPIInfo {
  std::vector<AccessItem> Public, Private;
};
void to_json(nlohmann::json& j, const NetworkAPIInfo& n);

struct DnsItem {
  std::string Domain;
  bool Success = false;
  std::string Time;
  std::vector<std::string> IP;
  std::string Error, ErrorMsg;
};
void to_json(nlohmann::json& j, const DnsItem& d);

struct ApiItem {
  std::string URL;
  bool Success = false;
  std::string Error, ErrorMsg;
  int64_t Delay = 0, Jitter = 0;
  std::string Telnet, TraceRoute;
};
void to_json(nlohmann::json& j, const ApiItem& a);

struct VpnListItem {
  std::string ID, Name, Delay;
};
struct VpnItem {
  std::vector<VpnListItem> List;
  std::string Status, Mode, Server, HTTP;
  std::string Error, ErrorMsg;
  std::string Telnet, TraceRoute;
};
void to_json(nlohmann::json& j, const VpnItem& v);

struct ProxyInfo {
  bool ProxyEnable = false, VPNEnable = false;
  std::optional<std::map<std::string, std::string>> Info;  // null when the settings could not be read
};
void to_json(nlohmann::json& j, const ProxyInfo& p);

// What the VPN check sees of the VPN manager, all taken under the VPN lock:
// the answer of a forced gateway-list request, then copies of the state and
// of the list sorted by delay.
struct VpnSnapshot {
  net::Reply list;
  vpn::Manager::View view;
  std::vector<vpn::Item> sorted;
};

struct Options {
  Options() : clock(&RealClock()) {}
  Clock* clock;  // elapsed times
  // The network facts; default: system::GetNetworkInfo().
  std::function<system::NetworkInfo()> network_info;
  // The hosts file; empty: hostsfile::HostsPath().
  std::string hosts_path;
  // Names to addresses within the lookup limit (2 s).
  system::Resolver resolver = system::SystemResolver();
  // The server's site list; default: net::GetDiagnoseList.
  std::function<Result<net::DiagnoseList>(const Context&)> site_list;
  // The sites probed when the server's list cannot be had: translation key
  // of the name and URL.
  std::vector<std::pair<std::string, std::string>> builtin_sites = {
      {"diagnose.website.drevanhold", "https://www.google.com/"},
      {"diagnose.website.lintravo", "https://www.microsoft.com/"},
      {"diagnose.website.baidu", "https://www.baidu.com/"},
  };
  // The VPN manager's state; empty: the VPN check fails as without gateways.
  std::function<VpnSnapshot()> vpn_snapshot;
  // The gateway API client; default: net::CreateVpnHttpClient.
  std::function<net::HttpClient(const std::string& host, int port, int limit_seconds)> gateway_client;
  // Address on an IPv6-only network; default: the resolver's DNS64.
  std::function<std::string(const std::string&)> dns64;
  // The trace text of a host; default: tracelib::RunTraceHost.
  std::function<std::string(const std::string&)> trace;
  // The translation of a key; default: i18n::Value.
  std::function<std::string(const std::string&)> translate;
  std::chrono::milliseconds request_limit{5000};  // each GET of a site
  std::chrono::milliseconds dial_limit{5000};     // the TCP probe
  std::chrono::milliseconds command_limit{10000};  // each shell line
  // Ends every request and probe early.
  Context ctx = Context::Background();
};

// A URL read the way the diagnosis reads it: scheme lower-cased; host
// without brackets; port text (empty when absent).
struct URL {
  std::string scheme, host, port;
};
// Errors read "parse \"<url>\": <why>".
Result<URL> ParseURL(const std::string& text);

// Modes of CheckApiForUrl: the site list, the address the user typed.
inline constexpr int kModeSites = 0, kModeAdvance = 2;

class Checker {
 public:
  explicit Checker(Options options = {});

  // "network", online, the network facts with the hosts file.
  struct Network {
    bool Success = false;
    system::NetworkInfo Info;
  };
  Network CheckNetworkInterface() const;
  ProxyInfo GetProxyInfo() const;
  VpnItem CheckVPN(bool& success) const;
  // The sites, not yet probed.
  NetworkAPIInfo GetNetworkAPIInfo() const;
  void CheckStatus(AccessItem& item) const;
  DnsItem CheckDnsForUrl(const std::string& url) const;
  ApiItem CheckApiForUrl(const std::string& url, int mode) const;
  std::string CheckTelnet(const std::string& url) const;
  std::string CheckTraceroute(const std::string& url) const;

  std::string Translate(const std::string& key) const;
  const Options& options() const { return o_; }

 private:
  Options o_;
};

}  // namespace qv::diagnose
