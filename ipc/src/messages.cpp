#include "qv/ipc/messages.h"

#include <nlohmann/json.hpp>

#include "qv/gojson.h"
#include "qv/ipc/wire.h"

namespace qv::ipc {
namespace {

using nlohmann::json;
using Ordered = nlohmann::ordered_json;

// ---- encoding: keys in the order the peer's records declare them ----

Ordered ToJson(const DataJson_Empty& v) { return Ordered{{"Placeholder", v.Placeholder}}; }

Ordered ToJson(const DataJson_Cookie& c) {
  return Ordered{{"Name", c.Name},         {"Value", c.Value},   {"Path", c.Path},
                 {"Domain", c.Domain},     {"Expires", c.Expires}, {"MaxAge", c.MaxAge},
                 {"Secure", c.Secure},     {"HttpOnly", c.HttpOnly}, {"SameSite", c.SameSite}};
}

Ordered ToJson(const DataJson_UpdateUserToken& v) {
  Ordered cookies = Ordered::array();
  for (const auto& c : v.Cookie) cookies.push_back(ToJson(c));
  return Ordered{{"Domain", v.Domain}, {"DeviceId", v.DeviceId}, {"Version", v.Version},
                 {"Build", v.Build},   {"Logout", v.Logout},     {"Cookie", std::move(cookies)}};
}

Ordered ToJson(const DataJson_CompanyInfo& v) {
  return Ordered{{"Code", v.Code},
                 {"Name", v.Name},
                 {"Domain", v.Domain},
                 {"SoftwarePublicKey", v.SoftwarePublicKey},
                 {"SelfSignedCA", v.SelfSignedCA},
                 {"EnableSoftwarePublicKey", v.EnableSoftwarePublicKey},
                 {"EnableSelfSignedCA", v.EnableSelfSignedCA}};
}

Ordered ToJson(const DataJson_WebsocketMsg& v) { return Ordered{{"Action", v.Action}, {"Message", v.Message}}; }
Ordered ToJson(const DataJson_SecurityTrigger& v) { return Ordered{{"TriggerType", v.TriggerType}}; }

Ordered ToJson(const DataJson_SystemInfo& v) {
  return Ordered{{"ActiveExplorerProcessId", v.ActiveExplorerProcessId},
                 {"ActiveSessionId", v.ActiveSessionId},
                 {"ActiveUserSid", v.ActiveUserSid},
                 {"ActiveUserName", v.ActiveUserName},
                 {"ActiveDomainName", v.ActiveDomainName},
                 {"ExistElevatedToken", v.ExistElevatedToken}};
}

Ordered ToJson(const DataJson_SoftwareAlarm& v) {
  Ordered list = Ordered::array();
  for (const auto& s : v.softwares)
    list.push_back(Ordered{{"software_id", s.software_id},
                           {"software_name", s.software_name},
                           {"publisher", s.publisher},
                           {"should_install", s.should_install},
                           {"level", s.level}});
  return Ordered{{"is_active", v.is_active}, {"event_type", v.event_type}, {"softwares", std::move(list)}};
}

Ordered ToJson(const DataJson_ProcessAlarm& v) {
  Ordered list = Ordered::array();
  for (const auto& p : v.processes)
    list.push_back(Ordered{{"id", p.id},
                           {"path", p.path},
                           {"name", p.name},
                           {"signature", p.signature},
                           {"should_install", p.should_install},
                           {"level", p.level}});
  return Ordered{{"is_active", v.is_active}, {"processes", std::move(list)}};
}

Ordered ToJson(const DataJson_CallChildOut& v) {
  return Ordered{{"ReturnMessage", v.ReturnMessage}, {"ReturnData", v.ReturnData}};
}

// ---- decoding: Go's rules for the fields a record has ----

// Reads obj[key] into out when present and not null; false on a type clash.
bool Field(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Field(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool Field(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool Field(const json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

// A list of objects (or texts): each element read by `one`.
template <class T, class F>
bool List(const json& obj, const char* key, std::vector<T>& out, F one) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.clear();
  for (const auto& e : *it) {
    T v{};
    if (!one(e, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

bool Read(const json& o, DataJson_Empty& v) { return Field(o, "Placeholder", v.Placeholder); }

bool Read(const json& o, DataJson_Cookie& c) {
  return o.is_object() && Field(o, "Name", c.Name) && Field(o, "Value", c.Value) && Field(o, "Path", c.Path) &&
         Field(o, "Domain", c.Domain) && Field(o, "Expires", c.Expires) && Field(o, "MaxAge", c.MaxAge) &&
         Field(o, "Secure", c.Secure) && Field(o, "HttpOnly", c.HttpOnly) && Field(o, "SameSite", c.SameSite);
}

bool Read(const json& o, DataJson_UpdateUserToken& v) {
  return Field(o, "Domain", v.Domain) && Field(o, "DeviceId", v.DeviceId) && Field(o, "Version", v.Version) &&
         Field(o, "Build", v.Build) && Field(o, "Logout", v.Logout) &&
         List(o, "Cookie", v.Cookie, [](const json& e, DataJson_Cookie& c) { return Read(e, c); });
}

bool Read(const json& o, DataJson_CompanyInfo& v) {
  auto text = [](const json& e, std::string& s) {
    if (e.is_null()) return true;
    if (!e.is_string()) return false;
    s = e.get<std::string>();
    return true;
  };
  return Field(o, "Code", v.Code) && Field(o, "Name", v.Name) && Field(o, "Domain", v.Domain) &&
         Field(o, "SoftwarePublicKey", v.SoftwarePublicKey) && List(o, "SelfSignedCA", v.SelfSignedCA, text) &&
         Field(o, "EnableSoftwarePublicKey", v.EnableSoftwarePublicKey) &&
         Field(o, "EnableSelfSignedCA", v.EnableSelfSignedCA);
}

bool Read(const json& o, DataJson_SystemInfo& v) {
  return Field(o, "ActiveExplorerProcessId", v.ActiveExplorerProcessId) &&
         Field(o, "ActiveSessionId", v.ActiveSessionId) && Field(o, "ActiveUserSid", v.ActiveUserSid) &&
         Field(o, "ActiveUserName", v.ActiveUserName) && Field(o, "ActiveDomainName", v.ActiveDomainName) &&
         Field(o, "ExistElevatedToken", v.ExistElevatedToken);
}

bool Read(const json& o, DataJson_SoftwareAlarm& v) {
  auto one = [](const json& e, DataJson_AlarmSoftware& s) {
    return e.is_object() && Field(e, "software_id", s.software_id) && Field(e, "software_name", s.software_name) &&
           Field(e, "publisher", s.publisher) && Field(e, "should_install", s.should_install) &&
           Field(e, "level", s.level);
  };
  return Field(o, "is_active", v.is_active) && Field(o, "event_type", v.event_type) &&
         List(o, "softwares", v.softwares, one);
}

bool ReadProcessAlarm(const json& o, DataJson_ProcessAlarm& v, bool with_id_path) {
  auto one = [with_id_path](const json& e, DataJson_AlarmProcess& p) {
    if (!e.is_object()) return false;
    if (with_id_path && !(Field(e, "id", p.id) && Field(e, "path", p.path))) return false;
    return Field(e, "name", p.name) && Field(e, "signature", p.signature) &&
           Field(e, "should_install", p.should_install) && Field(e, "level", p.level);
  };
  return Field(o, "is_active", v.is_active) && List(o, "processes", v.processes, one);
}

bool Read(const json& o, DataJson_CallChildOut& v) {
  return Field(o, "ReturnMessage", v.ReturnMessage) && Field(o, "ReturnData", v.ReturnData);
}

template <class T>
Result<DataJson> As(uint16_t type, const json& o) {
  T rec{};
  if (!Read(o, rec)) return Error("json: cannot unmarshal value into payload of event " + std::to_string(type));
  return DataJson{type, Payload(std::move(rec))};
}

}  // namespace

Result<std::string> EncodePayload(const Payload& p) {
  try {
    return std::visit([](const auto& rec) { return GoJson(ToJson(rec)); }, p);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

Result<DataJson> DecodeDataJson(Side side, uint16_t type, std::string_view body) {
  // Heartbeats and the other events without payload: no parse, no allocation.
  if (body == kPlaceholderJson && type != Event_ParentToChild_UpdateUserToken &&
      type != Event_ParentToChild_UpdateCompanyInfo && type != Event_SystemInfo && type != Event_SoftwareAlarm &&
      type != Event_ProcessAlarm && type != Event_CallChildOut)
    return DataJson{type, DataJson_Empty{}};
  json o = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (o.is_discarded()) return Error("invalid character in JSON body of event " + std::to_string(type));
  // Go decodes null into a record as "no change".
  if (o.is_null()) o = json::object();
  if (!o.is_object()) return Error("json: cannot unmarshal " + std::string(o.type_name()) + " into payload of event " +
                                   std::to_string(type));
  switch (type) {
    case Event_ParentToChild_UpdateUserToken: return As<DataJson_UpdateUserToken>(type, o);
    case Event_ParentToChild_UpdateCompanyInfo: return As<DataJson_CompanyInfo>(type, o);
    case Event_SystemInfo:
      if (side == Side::kParent) return As<DataJson_SystemInfo>(type, o);
      break;
    case Event_SoftwareAlarm: return As<DataJson_SoftwareAlarm>(type, o);
    case Event_ProcessAlarm: {
      DataJson_ProcessAlarm rec;
      if (!ReadProcessAlarm(o, rec, side == Side::kParent))
        return Error("json: cannot unmarshal value into payload of event " + std::to_string(type));
      return DataJson{type, Payload(std::move(rec))};
    }
    case Event_CallChildOut: return As<DataJson_CallChildOut>(type, o);
    default: break;
  }
  return As<DataJson_Empty>(type, o);
}

}  // namespace qv::ipc
