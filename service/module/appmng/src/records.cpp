#include <type_traits>

#include "qv/appmng/appmng.h"
#include "qv/net/response.h"

namespace qv::appmng {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

Error TypeError(std::string_view key, const json& v) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key));
}

// Absent or null leaves `out` alone; the wrong type, or a number the field
// cannot hold, is an error.
template <class T>
Error Field(const json& obj, std::string_view key, T& out) {
  return net::ScalarField(obj, key, out);
}

Error FirstError(std::initializer_list<Error> errs) {
  for (const Error& e : errs) {
    if (!e.ok()) return e;
  }
  return Error();
}

Result<PolicyAppData> DecodeEntry(const json& v) {
  if (!v.is_object()) return TypeError("software_list", v);
  PolicyAppData d;
  Error e = FirstError({Field(v, "should_install", d.ShouldInstall), Field(v, "software_id", d.SoftwareID),
                        Field(v, "software_name", d.SoftwareName), Field(v, "software_type", d.SoftwareType),
                        Field(v, "publisher", d.Publisher), Field(v, "level", d.Level)});
  if (!e.ok()) return e;
  return d;
}

}  // namespace

#define QV_SENTINEL(name, text)   \
  const Error& name() {           \
    static const Error e(text);   \
    return e;                     \
  }
QV_SENTINEL(ErrFetchAppCtrlPolicy, "failed to fetch app ctrl policy")
QV_SENTINEL(ErrFetchAppInfoConfig, "failed to fetch app info config")
QV_SENTINEL(ErrReportAppAlarm, "failed to report app alarm")
QV_SENTINEL(ErrReportAppInfo, "failed to report app info")
QV_SENTINEL(ErrReportInstallationResult, "failed to report installation result")
QV_SENTINEL(ErrNotRunning, "module appmng is not running")
QV_SENTINEL(ErrCheckInstalled, "check install failed")
#undef QV_SENTINEL

Result<AppInfoConfig> DecodeAppInfoConfig(const json& v) {
  AppInfoConfig c;
  if (v.is_null()) return c;
  if (!v.is_object()) return TypeError("data", v);
  if (Error e = Field(v, "enable", c.Enable); !e.ok()) return e;
  return c;
}

Result<AppCtrlPolicyData> DecodeAppCtrlPolicy(const json& v) {
  AppCtrlPolicyData p;
  if (v.is_null()) return p;
  if (!v.is_object()) return TypeError("data", v);
  Error e = FirstError({Field(v, "do_report", p.DoReport), Field(v, "action", p.Action), Field(v, "is_active", p.IsActive)});
  if (!e.ok()) return e;
  const json* list = net::FindKey(v, "software_list");
  if (!list || list->is_null()) return p;
  if (!list->is_array()) return TypeError("software_list", *list);
  for (const auto& item : *list) {
    auto d = DecodeEntry(item);
    if (!d.ok()) return d.error();
    p.SoftwareList.push_back(std::move(*d));
  }
  return p;
}

ordered_json ToJson(const AppCtrlPolicyData& p) {
  ordered_json list = ordered_json::array();
  for (const auto& a : p.SoftwareList) {
    list.push_back({{"should_install", a.ShouldInstall}, {"software_id", a.SoftwareID},
                    {"software_name", a.SoftwareName}, {"software_type", a.SoftwareType},
                    {"publisher", a.Publisher}, {"level", a.Level}});
  }
  return {{"do_report", p.DoReport}, {"action", p.Action}, {"is_active", p.IsActive}, {"software_list", list}};
}

ordered_json ToJson(const AppAlarmData& d) {
  ordered_json list = ordered_json::array();
  for (const auto& a : d.SoftwareList) {
    list.push_back({{"should_install", a.ShouldInstall}, {"publisher", a.Publisher}, {"software_id", a.SoftwareID},
                    {"software_name", a.SoftwareName}, {"version", a.Version}, {"level", a.Level}});
  }
  return {{"event_type", d.EventType}, {"software_list", list}};
}

ordered_json ToJson(const std::vector<AppInfoData>& apps) {
  ordered_json list = ordered_json::array();
  for (const auto& a : apps) {
    list.push_back({{"installed_at", a.InstalledAt}, {"software_id", a.SoftwareID},
                    {"software_name", a.SoftwareName}, {"version", a.Version}});
  }
  return list;
}

}  // namespace qv::appmng
