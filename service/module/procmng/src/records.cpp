/*
 * Turns the server's policy JSON into records, turns alarms back into JSON, and holds the module's
 * sentinel errors. Decoding runs top down: DecodePolicy checks the outer object and the list,
 * DecodeEntry one element, Field one member. The first error ends it, so a caller gets a complete
 * policy or none.
 */
#include <string>

#include "qv/net/response.h"
#include "qv/procmng/procmng.h"

namespace qv::procmng {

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

Result<ProcessData> DecodeEntry(const json& v) {
  if (!v.is_object()) return TypeError("process_list", v);
  ProcessData d;
  // The braced list runs all six Field calls, left to right, before the loop tests any result. If
  // both id and level have the wrong type, the error for id is returned.
  for (Error e : {Field(v, "id", d.ID), Field(v, "should_install", d.ShouldInstall), Field(v, "signature", d.Signature),
                  Field(v, "name", d.Name), Field(v, "level", d.Level), Field(v, "path", d.Path)}) {
    if (!e.ok()) return e;
  }
  return d;
}

}  // namespace

const Error& ErrNotRunning() {
  static const Error e("module procmng is not running");
  return e;
}
const Error& ErrFetchProcessPolicy() {
  static const Error e("failed to fetch process ctrl policy");
  return e;
}
const Error& ErrReportProcessAlarm() {
  static const Error e("failed to report process alarm");
  return e;
}

ordered_json ToJson(const ProcessData& d) {
  return {{"id", d.ID}, {"should_install", d.ShouldInstall}, {"signature", d.Signature},
          {"name", d.Name}, {"level", d.Level}, {"path", d.Path}};
}

ordered_json ToJson(const ProcessAlarmData& d) {
  // Made an array explicitly because a default-constructed ordered_json is null and would be
  // written as null when there are no alarms.
  ordered_json list = ordered_json::array();
  for (const auto& p : d.ProcessList) list.push_back(ToJson(p));
  return {{"process_list", list}};
}

Result<ProcessPolicyData> DecodePolicy(const json& v) {
  ProcessPolicyData out;
  // Null data is a policy without entries, not an error; CheckProcess answers it by clearing the
  // cached alarms.
  if (v.is_null()) return out;
  if (!v.is_object()) return TypeError("data", v);
  if (Error e = Field(v, "is_active", out.IsActive); !e.ok()) return e;
  const json* list = net::FindKey(v, "process_list");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return TypeError("process_list", *list);
  for (const auto& item : *list) {
    auto d = DecodeEntry(item);
    if (!d.ok()) return d.error();
    out.AlarmProcessList.push_back(std::move(*d));
  }
  return out;
}

}  // namespace qv::procmng
