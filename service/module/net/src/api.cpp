/*
 * Turns replies of the management server into typed records and sends the service's reports to it.
 * A fetch goes through GetRecord or FetchCached to a new client's Get, and the reply's data then
 * passes through DecodeData and the mutually recursive Field, DecodeValue and DecodeInto. The
 * first decoding error travels back up unchanged to the public function, which returns it in place
 * of a partly filled record. The security settings and triggers also go through the
 * configuration's cache, so they can be answered while requests fail. Trigger settings get a
 * second pass over their values before a caller sees them.
 */
#include "qv/net/api.h"

#include <limits>
#include <utility>

#include "qv/config/config.h"
#include "qv/cron/cron.h"
#include "qv/gojson.h"
#include "qv/service/logger.h"

namespace qv::net {

namespace {

using nlohmann::json;

// Decoding of `data` into the records: keys without regard to case, absent
// or null members leave the field alone, a member of the wrong type fails.
Error TypeError(std::string_view key, const json& v) {
  // Same wording as DecodeScalar's errors: an array given for "timer" reads "json: cannot
  // unmarshal array into field timer".
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key));
}

// Declared ahead because the recursion is mutual: DecodeInto calls Field, Field calls DecodeValue,
// and DecodeValue calls DecodeInto for a nested record.
template <class T>
Error Field(const json& obj, std::string_view key, T& out);

Error DecodeInto(const json& j, DiagnoseItem& d) {
  if (Error e = Field(j, "name", d.Name); !e.ok()) return e;
  return Field(j, "url", d.URL);
}
Error DecodeInto(const json& j, PasswordComplexityConfig& p) {
  if (Error e = Field(j, "special_character_types", p.SpecialCharacterTypes); !e.ok()) return e;
  return Field(j, "min_length", p.MinLength);
}
Error DecodeInto(const json& j, SecurityConfig& s) {
  // The braced list is built in full before the loop starts, so every member is decoded, left to
  // right, even when an early one fails. The loop then returns the first error in list order.
  // After an error the record may be partly filled and must be dropped.
  for (Error e : {Field(j, "key", s.Key), Field(j, "level", s.Level), Field(j, "enable", s.Enable), Field(j, "link", s.Link),
                  Field(j, "repairable", s.Repairable), Field(j, "pwd_complexity", s.PWDComplexity)})
    if (!e.ok()) return e;
  return Error();
}
Error DecodeInto(const json& j, TriggerTimer& t) {
  if (Error e = Field(j, "interval", t.Interval); !e.ok()) return e;
  const json* r = FindKey(j, "working_time_range");
  // Without a range both texts stay empty, which CheckTrigger reads as "no window".
  if (!r || r->is_null()) return Error();
  // Stricter than the vector decoding below: the length must be exactly two, and a null element is
  // an error here, not an empty text.
  if (!r->is_array() || r->size() != 2 || !(*r)[0].is_string() || !(*r)[1].is_string())
    return TypeError("working_time_range", *r);
  t.WorkingTimeRange = {(*r)[0].get<std::string>(), (*r)[1].get<std::string>()};
  return Error();
}
Error DecodeInto(const json& j, TriggerConfig& t) {
  if (Error e = Field(j, "timer", t.Timer); !e.ok()) return e;
  return Field(j, "actions", t.Actions);
}
Error DecodeInto(const json& j, SecurityTriggerConfig& s) {
  for (Error e : {Field(j, "modules", s.Modules), Field(j, "global", s.Global), Field(j, "baseline", s.Baseline),
                  Field(j, "process", s.Process), Field(j, "software", s.Software)})
    if (!e.ok()) return e;
  return Error();
}
Error DecodeInto(const json& j, SSIDItem& s) {
  if (Error e = Field(j, "name", s.Name); !e.ok()) return e;
  return Field(j, "type", s.Type);
}
Error DecodeInto(const json& j, EmployeeConfig& e) {
  // The error is called x because e is already the record.
  if (Error x = Field(j, "enable", e.Enable); !x.ok()) return x;
  return Field(j, "ssid_list", e.SSIDList);
}
Error DecodeInto(const json& j, WiredConfig& w) { return Field(j, "enable", w.Enable); }
Error DecodeInto(const json& j, WiFiConfig& w) {
  if (Error e = Field(j, "employee_setting", w.Employee); !e.ok()) return e;
  return Field(j, "wired_setting", w.Wired);
}
Error DecodeInto(const json& j, ITDNSItem& d) {
  if (Error e = Field(j, "name", d.Name); !e.ok()) return e;
  return Field(j, "addr", d.Addr);
}
Error DecodeInto(const json& j, ITDNSWebSite& w) {
  if (Error e = Field(j, "name", w.Name); !e.ok()) return e;
  return Field(j, "url", w.URL);
}
Error DecodeInto(const json& j, ITDNSConfig& c) {
  for (Error e : {Field(j, "type", c.Type), Field(j, "dns", c.DNS), Field(j, "websites", c.WebSites)})
    if (!e.ok()) return e;
  return Error();
}
Error DecodeInto(const json& j, DiagnoseList& d) {
  for (Error e : {Field(j, "public_network", d.Public), Field(j, "private_network", d.Private),
                  Field(j, "private_network_enable", d.PrivateEnable)})
    if (!e.ok()) return e;
  return Error();
}

Error DecodeInto(const json& j, VPNSetting& s) {
  for (Error e : {Field(j, "vpn_mtu", s.MTU), Field(j, "vpn_dns", s.DNS), Field(j, "vpn_dns_backup", s.BackupDNS),
                  Field(j, "vpn_dns_domain_split", s.SplitDomain), Field(j, "vpn_route_full", s.FullRoute),
                  Field(j, "vpn_route_split", s.SplitRoute), Field(j, "v6_route_full", s.FullRouteV6),
                  Field(j, "v6_route_split", s.SplitRouteV6),
                  Field(j, "vpn_dynamic_domain_route_split", s.SplitDynamicDomain),
                  Field(j, "v6_vpn_dynamic_domain_route_split", s.SplitDynamicDomainV6)})
    if (!e.ok()) return e;
  return Error();
}
Error DecodeInto(const json& j, ConnectAnswer& a) {
  for (Error e : {Field(j, "ip", a.ClientIp), Field(j, "ip_mask", a.ClientIpMask), Field(j, "ipv6", a.ClientIpv6),
                  Field(j, "public_key", a.ServerPubilcKey), Field(j, "preshared_key", a.PresharedKey),
                  Field(j, "protocol_version", a.ProtocolVersion), Field(j, "setting", a.Setting)})
    if (!e.ok()) return e;
  return Error();
}

template <class T>
Error DecodeValue(std::string_view key, const json& v, T& out) {
  // The choice is made at compile time, so no DecodeInto overload is needed for strings, bools and
  // integers. Any other type that lands here must have one.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return DecodeScalar(key, v, out);
  } else {
    if (!v.is_object()) return TypeError(key, v);
    return DecodeInto(v, out);
  }
  return Error();
}

template <class T>
Error DecodeValue(std::string_view key, const json& v, std::vector<T>& out) {
  if (!v.is_array()) return TypeError(key, v);
  // The decoded list replaces what the field held; nothing is appended to earlier contents.
  out.clear();
  for (const json& item : v) {
    T x{};
    // A null item becomes a default value and keeps its place: ["a", null, "b"] gives three texts,
    // the middle one empty.
    if (!item.is_null())
      if (Error e = DecodeValue(key, item, x); !e.ok()) return e;
    out.push_back(std::move(x));
  }
  return Error();
}

// A map's keys are its own texts, matched exactly.
template <class T>
Error DecodeValue(std::string_view key, const json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return TypeError(key, v);
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    // For a map of lists the call below needs the vector overload, and it finds only overloads
    // declared above this one, since argument-dependent lookup does not reach this unnamed
    // namespace. Keep the vector overload first.
    T x{};
    if (!it->is_null())
      if (Error e = DecodeValue(key, *it, x); !e.ok()) return e;
    out[it.key()] = std::move(x);
  }
  return Error();
}

template <class T>
Error DecodeValue(std::string_view key, const json& v, std::optional<T>& out) {
  // Field has already filtered out absent and null members, so coming here means the member was
  // given. "timer": {} therefore sets the optional, with interval 0, while "timer": null leaves it
  // empty. On an error the old value stays.
  T x{};
  if (Error e = DecodeValue(key, v, x); !e.ok()) return e;
  out = std::move(x);
  return Error();
}

template <class T>
Error Field(const json& obj, std::string_view key, T& out) {
  // Defined below all DecodeValue overloads so that the call at the end can see the vector, map
  // and optional ones; higher up, a vector would fall to the general template and fail to compile.
  const json* v = FindKey(obj, key);
  if (!v || v->is_null()) return Error();
  return DecodeValue(key, *v, out);
}

template <class T>
Result<T> DecodeData(const std::optional<json>& data) {
  T out{};
  // A reply without data is a success and gives the default record or an empty list.
  if (!data) return out;
  if (Error e = DecodeValue("data", *data, out); !e.ok()) return e;
  return out;
}

template <class T>
Result<T> GetRecord(const Context& ctx, const std::string& path) {
  Reply r = Get(ctx, CreateQuorVaneHttpClient(), path);
  if (!r.ok()) return r.err;
  return DecodeData<T>(r.resp->Data);
}

// The request's data, else the last good one from the cache.
Result<std::optional<json>> FetchCached(const Context& ctx, const std::string& path, const std::string& key,
                                        bool log_trigger) {
  Reply r = Get(ctx, CreateQuorVaneHttpClient(), path);
  if (r.ok()) {
    // Missing data is stored as JSON null, so that a later fallback can tell "the server answered
    // with no data" from "nothing was cached".
    config::AddCache(key, r.resp->Data ? *r.resp->Data : json());
    if (log_trigger) QVLOGLN("Get security trigger:", r.resp->Data ? GoJson(*r.resp->Data) : "<nil>");
    return r.resp->Data;
  }
  // Reached on any error of the request, including a server error code or a cancelled context.
  auto cached = config::GetCache(key);
  // With nothing cached, the caller gets the request's own error.
  if (!cached) return r.err;
  if (log_trigger) QVLOGLN("Get security trigger:", GoJson(*cached));
  // Undoes the null stored above: a cached null becomes absent data again, which DecodeData
  // accepts, whereas a null passed on would be a type error.
  return cached->is_null() ? std::optional<json>() : std::optional<json>(*cached);
}

}  // namespace

SettingResult GetSetting(const Context& ctx) {
  Reply r = Get(ctx, CreateQuorVaneHttpClient(), "/api/setting");
  // The reply goes along with the error, because a server error code comes with both.
  if (!r.ok()) return {std::nullopt, std::move(r.resp), r.err};
  std::string vpn_domain;
  bool decoded = true;
  if (r.resp->Data) {
    // Data that is no object, or a "vpn_domain" that is no string, leaves the configured domain
    // untouched, and the call still succeeds. Missing data or a missing key counts as decoded and
    // sets the domain to empty.
    decoded = r.resp->Data->is_object() && Field(*r.resp->Data, "vpn_domain", vpn_domain).ok();
  }
  if (decoded) config::SetVPNDomain(vpn_domain);
  // Braced initialisers run left to right, so Data is copied before the reply is moved away. The
  // order of SettingResult's members matters here.
  return {r.resp->Data, std::move(r.resp), Error()};
}

Result<ConnectAnswer> DecodeConnectAnswer(const nlohmann::json& data) {
  ConnectAnswer out;
  // A JSON null is a type error here: the tests for null sit in DecodeValue's callers, and this
  // one has none.
  if (Error e = DecodeValue("data", data, out); !e.ok()) return e;
  return out;
}

Result<DiagnoseList> GetDiagnoseList(const Context& ctx) {
  return GetRecord<DiagnoseList>(ctx, "/api/v1/it/net_diagnose/detail"); }

Result<std::vector<SecurityConfig>> GetSecurityConfig(const Context& ctx) {
  auto data = FetchCached(ctx, "/api/security/config", kSecurityConfigCache, false);
  if (!data.ok()) return data.error();
  return DecodeData<std::vector<SecurityConfig>>(*data);
}

Result<SecurityReportData> SendSecurityList(const Context& ctx, const nlohmann::json& items) {
  Reply r = Post(ctx, CreateQuorVaneHttpClient(), "/api/security/report", {{"items", items}});
  if (!r.ok()) return r.err;
  SecurityReportData d;
  if (r.resp->Data) {
    // Field is called directly, without the object check DecodeValue would make, so it is made
    // here. Without data, Pass keeps its default of true.
    if (!r.resp->Data->is_object()) return TypeError("data", *r.resp->Data);
    if (Error e = Field(*r.resp->Data, "pass", d.Pass); !e.ok()) return e;
  }
  return d;
}

Reply SendDeviceInfo(const Context& ctx, const nlohmann::json& facts, bool new_login) {
  // Must come before the loop, since key() throws on an iterator over anything but an object.
  // Nothing has been sent at this point.
  if (!facts.is_object()) return Reply{std::nullopt, Error("json: cannot unmarshal " + std::string(facts.type_name()) + " into map")};
  json items = json::array();
  // A fact {"os": "linux"} becomes the item {"key": "os", "value": "linux"}. Items follow the
  // object's sorted key order.
  for (auto it = facts.begin(); it != facts.end(); ++it) items.push_back({{"key", it.key()}, {"value", *it}});
  QVLOGLN("SendDeviceInfo:", GoJson(facts));
  return Post(ctx, CreateQuorVaneHttpClient(), "/api/device/report", {{"items", items}, {"new_login", new_login}});
}

Reply SendDeviceRuntime(const Context& ctx, const nlohmann::json& items) {
  return Post(ctx, CreateQuorVaneHttpClient(), "/api/v1/device/runtime/report", {{"items", items}});
}

Reply ReportWiFiIP(const Context& ctx, const std::vector<std::string>& addresses) {
  return Post(ctx, CreateQuorVaneHttpClient(), "/api/v1/wifi/report", {{"internal_ip", addresses}});
}

Result<WiFiConfig> GetWiFiSettings(const Context& ctx) { return GetRecord<WiFiConfig>(ctx, "/api/v1/wifi"); }

Result<SecurityTriggerConfig> GetSecurityTriggerConfig(const Context& ctx) {
  auto data = FetchCached(ctx, "/api/v1/dynamic_security/trigger", kSecurityTriggerCache, true);
  if (!data.ok()) return data.error();
  return DecodeSecurityTriggerConfig(*data);
}

namespace {

Error CheckTrigger(const char* name, const std::optional<TriggerConfig>& c) {
  // A missing section or timer is valid and leaves nothing to check.
  if (!c || !c->Timer) return Error();
  const TriggerTimer& t = *c->Timer;
  std::string where = std::string("security trigger ") + name + ": ";
  if (t.Interval < 0) return Error(where + "negative interval " + std::to_string(t.Interval));
  // The limit itself is allowed: 366 * 24 * 60 = 527040 passes and 527041 is refused. An interval
  // of 0 passes as well.
  if (t.Interval > kMaxTriggerIntervalMinutes)
    return Error(where + "interval " + std::to_string(t.Interval) + " minutes is over the limit of " +
                 std::to_string(kMaxTriggerIntervalMinutes));
  const auto& [start, end] = t.WorkingTimeRange;
  if (start.empty() && end.empty()) return Error();
  if (start.empty() || end.empty())
    return Error(where + "working time range [\"" + start + "\", \"" + end + "\"] needs both start and end");
  auto from = cron::ParseTimeOfDay(start);
  if (!from.ok()) return from.error().Wrap(where + "working time range start");
  auto to = cron::ParseTimeOfDay(end);
  if (!to.ok()) return to.error().Wrap(where + "working time range end");
  // Compares the parsed times, because as text "9:00:00" would sort after "18:00:00". Equal times
  // pass, but a window over midnight such as 22:00:00-6:00:00 is refused.
  if (*to < *from) return Error(where + "working time range " + start + "-" + end + " ends before it starts");
  return Error();
}

}  // namespace

Result<SecurityTriggerConfig> DecodeSecurityTriggerConfig(const std::optional<json>& data) {
  auto c = DecodeData<SecurityTriggerConfig>(data);
  if (!c.ok()) return c.error().Wrap("security trigger");
  constexpr int kKnown = kModuleBaseline | kModuleSoftware | kModuleProcess;
  // The known bits add up to 14. Modules 10 (baseline and process) leaves nothing outside the mask
  // and passes; 3 leaves bit 1 and is refused.
  if (c->Modules < 0 || (c->Modules & ~kKnown) != 0)
    return Error("security trigger: unknown module bits in modules " + std::to_string(c->Modules) +
                 " (known: 2 baseline, 4 software, 8 process)");
  // Each section is checked even when its module bit is clear, and the first bad one in this order
  // gives the error. The explicit std::pair on the first entry fixes the type for the other
  // braces.
  for (auto [name, cfg] : {std::pair{"global", &c->Global}, {"baseline", &c->Baseline}, {"process", &c->Process},
                           {"software", &c->Software}})
    if (Error e = CheckTrigger(name, *cfg); !e.ok()) return e;
  return c;
}

Reply Logout(const Context& ctx, const std::string& code) {
  json params = json::object();
  // An empty code is left out of the query entirely, not sent as an empty parameter.
  if (!code.empty()) params["code"] = code;
  return Get(ctx, CreateQuorVaneHttpClient(), "/api/logout", params);
}

Result<ITDNSConfig> GetITDNSConfig(const Context& ctx) {
  return GetRecord<ITDNSConfig>(ctx, "/api/v1/it/dns/detail");
}

}  // namespace qv::net
