/*
 * Turns the diagnosis records into JSON through to_json overloads, which nlohmann::json finds by
 * argument type, so a record converts by plain construction or assignment. NetworkAPIInfo relies
 * on the AccessItem overload for its elements. Empty error and IP fields are left out, while the
 * other keys are written whatever their value. The ErrorMsg of ApiItem, DnsItem and VpnItem is not
 * written.
 */
#include "qv/diagnose/diagnose.h"

namespace qv::diagnose {

void to_json(nlohmann::json& j, const Item& i) { j = {{"type", i.Type}, {"success", i.Success}, {"info", i.Data}}; }

void to_json(nlohmann::json& j, const AccessItem& a) {
  j = {{"name", a.Name}, {"url", a.URL}, {"success", a.Success}};
  if (!a.Error.empty()) j["error"] = a.Error;
  j["dns"] = a.DNS;
  if (!a.IP.empty()) j["ip"] = a.IP;
  j["delay"] = a.Delay;
  j["jitter"] = a.Jitter;
  j["telnet"] = a.Telnet;
  j["traceroute"] = a.TraceRoute;
}

void to_json(nlohmann::json& j, const NetworkAPIInfo& n) {
  // Both keys start as arrays, so an empty list is written as [] and not as null.
  j = {{"public_network", nlohmann::json::array()}, {"private_network", nlohmann::json::array()}};
  for (const auto& a : n.Public) j["public_network"].push_back(a);
  for (const auto& a : n.Private) j["private_network"].push_back(a);
}

void to_json(nlohmann::json& j, const DnsItem& d) {
  j = {{"domain", d.Domain}, {"success", d.Success}, {"time", d.Time}};
  if (!d.IP.empty()) j["ip"] = d.IP;
  if (!d.Error.empty()) j["error"] = d.Error;
}

void to_json(nlohmann::json& j, const ApiItem& a) {
  j = {{"url", a.URL}, {"success", a.Success}};
  if (!a.Error.empty()) j["error"] = a.Error;
  j["delay"] = a.Delay;
  j["jitter"] = a.Jitter;
  j["telnet"] = a.Telnet;
  j["traceroute"] = a.TraceRoute;
}

void to_json(nlohmann::json& j, const VpnItem& v) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& i : v.List) list.push_back({{"id", i.ID}, {"name", i.Name}, {"delay", i.Delay}});
  j = {{"list", list}, {"status", v.Status}, {"mode", v.Mode}, {"server", v.Server}, {"http", v.HTTP}};
  if (!v.Error.empty()) j["error"] = v.Error;
  j["telnet"] = v.Telnet;
  j["traceroute"] = v.TraceRoute;
}

void to_json(nlohmann::json& j, const ProxyInfo& p) {
  j = {{"proxy_enable", p.ProxyEnable}, {"vpn_enable", p.VPNEnable}};
  // The key stays when there are no settings, with null as its value.
  j["info"] = p.Info ? nlohmann::json(*p.Info) : nlohmann::json(nullptr);
}

}  // namespace qv::diagnose
