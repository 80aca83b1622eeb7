// The tunnel's DNS settings in the system configuration store: the tunnel as
// a service of its own, its DNS key with the match domains, and for
// resolution of all names the tunnel's servers in front of the primary
// service's.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "qv/dynstore/dynstore.h"
#include "qv/service/logger.h"
#include "qv/text.h"
#include "qv/vpn/tunc.h"
#include "shell.h"

namespace qv::vpn {
namespace {

std::string JoinBlank(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

void FlushCaches() {
  (void)Shell("discoveryutil mdnsflushcache; dscacheutil -flushcache; killall -HUP mDNSResponder;");  // best effort
}

// The servers of a "show ..." listing after its ServerAddresses line.
std::vector<std::string> ListedServers(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  bool in_list = false;
  while (std::getline(in, line)) {
    if (!in_list) {
      in_list = line.find("ServerAddresses") != std::string::npos;
      continue;
    }
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; }), line.end());
    if (line.find('}') != std::string::npos) break;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon + 1 >= line.size()) continue;
    if (auto ip = CanonicalIP(line.substr(colon + 1))) out.push_back(*ip);
  }
  return out;
}

// Publishes the tunnel's DNS key straight into the dynamic store; an empty
// match domain stays, so "all names" can be expressed.
bool SetVPNDns(const std::string& name, const std::vector<std::string>& servers,
               const std::vector<std::string>& domains) {
  nlohmann::json servers_json = nlohmann::json::array();
  for (auto& s : servers)
    if (!s.empty()) servers_json.push_back(s);
  nlohmann::json value;
  value["ServerAddresses"] = servers_json;
  value["SupplementalMatchDomains"] = domains;
  Error e = dynstore::SetValue("State:/Network/Service/" + name + "/DNS", value);
  if (!e.ok()) QVLOGLN("setVPNDNS:", e);
  return e.ok();
}

}  // namespace

void NativeTunc::AddDns() {
  ConfigDns(mode_ == 0);
  QVLOG("config dns: {}\n", tun_name_);
  FlushCaches();
}

void NativeTunc::ClearDns() {
  RemoveDns();
  QVLOG("clear dns: {}\n", tun_name_);
  FlushCaches();
}

void NativeTunc::ConfigDns(bool split) {
  std::vector<std::string> domains;
  if (split) {
    dns_mode_ = 0;
    for (auto& d : proxy_domain_) {
      if (d.find_first_of("\"'`") != std::string::npos) {
        QVLOGLN("Skip invalid domain:", d);
        continue;
      }
      std::string t(Trim(d));
      t.erase(0, t.find_first_not_of("*."));
      if (t.find_first_not_of("*.") == std::string::npos) t.clear();
      if (std::find(domains.begin(), domains.end(), t) != domains.end()) continue;
      if (t.empty()) {
        dns_mode_ = 1;
        domains = {""};
        break;
      }
      domains.push_back(t);
    }
  } else {
    dns_mode_ = 1;
    domains = {""};
  }
  auto servers = TunnelServers();
  bool ok = SetVPNDns(tun_name_, servers, domains);
  QVLOGLN("configDns:", tun_name_, JoinBlank(servers), JoinBlank(domains), ok);

  std::vector<std::string> s = {"d.init", "d.add PrimaryRank Never", "d.add ServiceIndex # 100",
                                "set State:/Network/Service/" + tun_name_, "d.init", "d.add InterfaceName " + tun_name_};
  if (auto ip = CanonicalIP(tun_ip_); ip && !IsIPv6Literal(*ip)) {
    s.push_back("d.add Addresses * " + *ip);
    s.push_back("d.add Router " + *ip);
  }
  s.push_back("set State:/Network/Service/" + tun_name_ + "/IPv4");
  s.push_back("set Setup:/Network/Service/" + tun_name_ + "/IPv4");
  if (!tun_ipv6_.empty()) {
    auto slash = tun_ipv6_.find('/');
    std::string prefix = "64";
    if (auto r = ParseRoute(tun_ipv6_); r && r->IPv6 && slash != std::string::npos) prefix = std::to_string(r->Mask);
    s.push_back("d.init");
    if (auto ip = CanonicalIP(tun_ipv6_.substr(0, slash))) s.push_back("d.add Addresses * " + *ip);
    s.push_back("d.add InterfaceName " + tun_name_);
    s.push_back("d.add PrefixLength * " + prefix);
    s.push_back("d.add Router fe80::");
    s.push_back("set State:/Network/Service/" + tun_name_ + "/IPv6");
    s.push_back("set Setup:/Network/Service/" + tun_name_ + "/IPv6");
  }
  s.push_back("exit");
  std::string script;
  for (auto& l : s) script += l + "\n";
  QVLOGLN("config interface:", script);
  auto res = RunScutil(script);
  QVLOGLN("scutil out:", res.output, "err:", res.error);
  if (!split || dns_mode_ == 1) ConfigFullDns();
}

std::vector<std::string> NativeTunc::PrimaryDnsServers() {
  auto res = Shell("echo \"show Setup:/Network/Service/" + primary_servic_ + "/DNS\" | " + ScutilTool());
  return ListedServers(res.output);
}

void NativeTunc::ConfigFullDns() {
  // Without a primary service there is nothing to put the servers in front of.
  if (primary_servic_.empty()) return;
  auto list = TunnelServers();
  for (auto& s : PrimaryDnsServers()) list.push_back(s);
  (void)RunScutil("d.init\nget Setup:/Network/Service/" + primary_servic_ + "/DNS\nd.add ServerAddresses * " +
                  JoinBlank(list) + "\nset Setup:/Network/Service/" + primary_servic_ + "/DNS\n");  // ignored by design
}

void NativeTunc::RemoveDns() {
  int mode = mode_, dns_mode = dns_mode_;
  std::string k = "Service/" + tun_name_;
  (void)RunScutil("remove State:/Network/" + k + "\nremove State:/Network/" + k + "/DNS\nremove State:/Network/" + k +
                  "/IPv4\nremove Setup:/Network/" + k + "/IPv4\nremove State:/Network/" + k +
                  "/IPv6\nremove Setup:/Network/" + k + "/IPv6\nexit\n");  // ignored by design
  if (mode != 0 || dns_mode == 1) RemoveFullDns();
}

void NativeTunc::RemoveFullDns() {
  if (primary_servic_.empty()) return;
  auto list = PrimaryDnsServers();
  // Only the copy put in front is ours: a server the user had listed before
  // (the same address later in the list) stays.
  for (auto& s : TunnelServers()) {
    auto it = std::find(list.begin(), list.end(), s);
    if (it != list.end()) list.erase(it);
  }
  std::string key = "Setup:/Network/Service/" + primary_servic_ + "/DNS";
  std::string change = list.empty() ? "d.remove ServerAddresses" : "d.add ServerAddresses * " + JoinBlank(list);
  (void)RunScutil("d.init\nget " + key + "\n" + change + "\nset " + key + "\n");  // ignored by design
}

}  // namespace qv::vpn
