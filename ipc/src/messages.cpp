#include "qv/ipc/messages.h"

#include <charconv>

#include "json_reader.h"
#include "text_scan.h"
#include "qv/gojson.h"
#include "qv/ipc/wire.h"

namespace qv::ipc {
namespace {

// ---- encoding: keys in the order the peer's records declare them ----
// Written straight into the output text (no document tree): this runs for
// every message sent.

void Put(std::string& out, std::string_view v) {
  // Most texts need no escape: copied at once, as the general encoder would.
  if (PlainRun<true>(v) < v.size()) {
    AppendGoJsonString(out, v);
    return;
  }
  out += '"';
  out.append(v);
  out += '"';
}
void Put(std::string& out, const std::string& v) { Put(out, std::string_view(v)); }
void Put(std::string& out, const char*) = delete;  // would turn into a bool
void Put(std::string& out, bool v) { out += v ? "true" : "false"; }
void Put(std::string& out, int64_t v) {
  char b[24];
  out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}
void Put(std::string& out, uint64_t v) {
  char b[24];
  out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// Appends an object; `fields` gets a function that writes the separator and
// a key and returns the output to put the value into.
template <class F>
void Object(std::string& out, F&& fields) {
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) -> std::string& {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
    return out;
  };
  fields(key);
  out += '}';
}

template <class T, class F>
void Array(std::string& out, const std::vector<T>& list, F&& one) {
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ',';
    one(out, list[i]);
  }
  out += ']';
}

void Write(std::string& out, const DataJson_Empty& v) {
  Object(out, [&](auto key) { Put(key("Placeholder"), v.Placeholder); });
}

void Write(std::string& out, const DataJson_Cookie& c) {
  Object(out, [&](auto key) {
    Put(key("Name"), c.Name);
    Put(key("Value"), c.Value);
    Put(key("Path"), c.Path);
    Put(key("Domain"), c.Domain);
    Put(key("Expires"), c.Expires);
    Put(key("MaxAge"), c.MaxAge);
    Put(key("Secure"), c.Secure);
    Put(key("HttpOnly"), c.HttpOnly);
    Put(key("SameSite"), c.SameSite);
  });
}

void Write(std::string& out, const DataJson_UpdateUserToken& v) {
  Object(out, [&](auto key) {
    Put(key("Domain"), v.Domain);
    Put(key("DeviceId"), v.DeviceId);
    Put(key("Version"), v.Version);
    Put(key("Build"), v.Build);
    Put(key("Logout"), v.Logout);
    Array(key("Cookie"), v.Cookie, [](std::string& o, const DataJson_Cookie& c) { Write(o, c); });
  });
}

void Write(std::string& out, const DataJson_CompanyInfo& v) {
  Object(out, [&](auto key) {
    Put(key("Code"), v.Code);
    Put(key("Name"), v.Name);
    Put(key("Domain"), v.Domain);
    Put(key("SoftwarePublicKey"), v.SoftwarePublicKey);
    Array(key("SelfSignedCA"), v.SelfSignedCA, [](std::string& o, const std::string& s) { Put(o, s); });
    Put(key("EnableSoftwarePublicKey"), v.EnableSoftwarePublicKey);
    Put(key("EnableSelfSignedCA"), v.EnableSelfSignedCA);
  });
}

void Write(std::string& out, const DataJson_WebsocketMsg& v) {
  Object(out, [&](auto key) {
    Put(key("Action"), v.Action);
    Put(key("Message"), v.Message);
  });
}

void Write(std::string& out, const DataJson_SecurityTrigger& v) {
  Object(out, [&](auto key) { Put(key("TriggerType"), v.TriggerType); });
}

void Write(std::string& out, const DataJson_SystemInfo& v) {
  Object(out, [&](auto key) {
    Put(key("ActiveExplorerProcessId"), v.ActiveExplorerProcessId);
    Put(key("ActiveSessionId"), v.ActiveSessionId);
    Put(key("ActiveUserSid"), v.ActiveUserSid);
    Put(key("ActiveUserName"), v.ActiveUserName);
    Put(key("ActiveDomainName"), v.ActiveDomainName);
    Put(key("ExistElevatedToken"), v.ExistElevatedToken);
  });
}

void Write(std::string& out, const DataJson_SoftwareAlarm& v) {
  Object(out, [&](auto key) {
    Put(key("is_active"), v.is_active);
    Put(key("event_type"), v.event_type);
    Array(key("softwares"), v.softwares, [](std::string& o, const DataJson_AlarmSoftware& s) {
      Object(o, [&](auto k) {
        Put(k("software_id"), s.software_id);
        Put(k("software_name"), s.software_name);
        Put(k("publisher"), s.publisher);
        Put(k("should_install"), s.should_install);
        Put(k("level"), s.level);
      });
    });
  });
}

void Write(std::string& out, const DataJson_ProcessAlarm& v) {
  Object(out, [&](auto key) {
    Put(key("is_active"), v.is_active);
    Array(key("processes"), v.processes, [](std::string& o, const DataJson_AlarmProcess& p) {
      Object(o, [&](auto k) {
        Put(k("id"), p.id);
        Put(k("path"), p.path);
        Put(k("name"), p.name);
        Put(k("signature"), p.signature);
        Put(k("should_install"), p.should_install);
        Put(k("level"), p.level);
      });
    });
  });
}

void Write(std::string& out, const DataJson_CallChildOut& v) {
  Object(out, [&](auto key) {
    Put(key("ReturnMessage"), v.ReturnMessage);
    Put(key("ReturnData"), v.ReturnData);
  });
}

// ---- decoding: Go's rules for the fields a record has ----

bool Read(JsonReader& r, DataJson_Empty& v) {
  return r.Object([&](std::string_view k) { return k == "Placeholder" ? r.Int(v.Placeholder) : r.Skip(); });
}

bool Read(JsonReader& r, DataJson_Cookie& c) {
  return r.Object([&](std::string_view k) {
    if (k == "Name") return r.String(c.Name);
    if (k == "Value") return r.String(c.Value);
    if (k == "Path") return r.String(c.Path);
    if (k == "Domain") return r.String(c.Domain);
    if (k == "Expires") return r.Int(c.Expires);
    if (k == "MaxAge") return r.Int(c.MaxAge);
    if (k == "Secure") return r.Bool(c.Secure);
    if (k == "HttpOnly") return r.Bool(c.HttpOnly);
    if (k == "SameSite") return r.Int(c.SameSite);
    return r.Skip();
  });
}

bool Read(JsonReader& r, DataJson_AlarmSoftware& s);

// A list of records; a null element is a zero record, as in Go.
template <class T>
bool ReadList(JsonReader& r, std::vector<T>& out) {
  if (r.Null()) return true;
  out.clear();
  return r.Array([&] {
    out.emplace_back();
    return Read(r, out.back());
  });
}

bool ReadTexts(JsonReader& r, std::vector<std::string>& out) {
  if (r.Null()) return true;
  out.clear();
  return r.Array([&] {
    out.emplace_back();
    return r.String(out.back());
  });
}

bool Read(JsonReader& r, DataJson_UpdateUserToken& v) {
  return r.Object([&](std::string_view k) {
    if (k == "Domain") return r.String(v.Domain);
    if (k == "DeviceId") return r.String(v.DeviceId);
    if (k == "Version") return r.String(v.Version);
    if (k == "Build") return r.Int(v.Build);
    if (k == "Logout") return r.Bool(v.Logout);
    if (k == "Cookie") return ReadList(r, v.Cookie);
    return r.Skip();
  });
}

bool Read(JsonReader& r, DataJson_CompanyInfo& v) {
  return r.Object([&](std::string_view k) {
    if (k == "Code") return r.String(v.Code);
    if (k == "Name") return r.String(v.Name);
    if (k == "Domain") return r.String(v.Domain);
    if (k == "SoftwarePublicKey") return r.String(v.SoftwarePublicKey);
    if (k == "SelfSignedCA") return ReadTexts(r, v.SelfSignedCA);
    if (k == "EnableSoftwarePublicKey") return r.Bool(v.EnableSoftwarePublicKey);
    if (k == "EnableSelfSignedCA") return r.Bool(v.EnableSelfSignedCA);
    return r.Skip();
  });
}

bool Read(JsonReader& r, DataJson_SystemInfo& v) {
  return r.Object([&](std::string_view k) {
    if (k == "ActiveExplorerProcessId") return r.UInt(v.ActiveExplorerProcessId);
    if (k == "ActiveSessionId") return r.UInt(v.ActiveSessionId);
    if (k == "ActiveUserSid") return r.String(v.ActiveUserSid);
    if (k == "ActiveUserName") return r.String(v.ActiveUserName);
    if (k == "ActiveDomainName") return r.String(v.ActiveDomainName);
    if (k == "ExistElevatedToken") return r.Bool(v.ExistElevatedToken);
    return r.Skip();
  });
}

bool Read(JsonReader& r, DataJson_AlarmSoftware& s) {
  return r.Object([&](std::string_view k) {
    if (k == "software_id") return r.String(s.software_id);
    if (k == "software_name") return r.String(s.software_name);
    if (k == "publisher") return r.String(s.publisher);
    if (k == "should_install") return r.Bool(s.should_install);
    if (k == "level") return r.Int(s.level);
    return r.Skip();
  });
}

bool Read(JsonReader& r, DataJson_SoftwareAlarm& v) {
  return r.Object([&](std::string_view k) {
    if (k == "is_active") return r.Bool(v.is_active);
    if (k == "event_type") return r.Int(v.event_type);
    if (k == "softwares") return ReadList(r, v.softwares);
    return r.Skip();
  });
}

// The agent's record has no "id" and "path": it skips them.
struct AlarmProcessAt {
  DataJson_AlarmProcess& p;
  bool with_id_path;
};

bool Read(JsonReader& r, AlarmProcessAt a) {
  return r.Object([&](std::string_view k) {
    if (a.with_id_path && k == "id") return r.String(a.p.id);
    if (a.with_id_path && k == "path") return r.String(a.p.path);
    if (k == "name") return r.String(a.p.name);
    if (k == "signature") return r.String(a.p.signature);
    if (k == "should_install") return r.Bool(a.p.should_install);
    if (k == "level") return r.Int(a.p.level);
    return r.Skip();
  });
}

bool ReadProcessAlarm(JsonReader& r, DataJson_ProcessAlarm& v, bool with_id_path) {
  return r.Object([&](std::string_view k) {
    if (k == "is_active") return r.Bool(v.is_active);
    if (k != "processes") return r.Skip();
    if (r.Null()) return true;
    v.processes.clear();
    return r.Array([&] {
      v.processes.emplace_back();
      return Read(r, AlarmProcessAt{v.processes.back(), with_id_path});
    });
  });
}

bool Read(JsonReader& r, DataJson_CallChildOut& v) {
  return r.Object([&](std::string_view k) {
    if (k == "ReturnMessage") return r.String(v.ReturnMessage);
    if (k == "ReturnData") return r.String(v.ReturnData);
    return r.Skip();
  });
}

Error DecodeError(uint16_t type) { return Error("json: cannot unmarshal body of event " + std::to_string(type)); }

template <class T>
Result<DataJson> As(uint16_t type, std::string_view body) {
  DataJson out{type, T{}};
  JsonReader r(body);
  if (!Read(r, std::get<T>(out.Data)) || !r.AtEnd()) return DecodeError(type);
  return out;
}

}  // namespace

Result<std::string> EncodePayload(const Payload& p) {
  std::string out;
  AppendPayload(out, p);
  return out;
}

Result<DataJson> DecodeDataJson(Side side, uint16_t type, std::string_view body) {
  switch (type) {
    case Event_ParentToChild_UpdateUserToken: return As<DataJson_UpdateUserToken>(type, body);
    case Event_ParentToChild_UpdateCompanyInfo: return As<DataJson_CompanyInfo>(type, body);
    case Event_SystemInfo:
      if (side == Side::kParent) return As<DataJson_SystemInfo>(type, body);
      break;
    case Event_SoftwareAlarm: return As<DataJson_SoftwareAlarm>(type, body);
    case Event_ProcessAlarm: {
      DataJson out{type, DataJson_ProcessAlarm{}};
      JsonReader r(body);
      if (!ReadProcessAlarm(r, std::get<DataJson_ProcessAlarm>(out.Data), side == Side::kParent) || !r.AtEnd())
        return DecodeError(type);
      return out;
    }
    case Event_CallChildOut: return As<DataJson_CallChildOut>(type, body);
    default: break;
  }
  // Heartbeats and the other events without payload: the usual body needs no reading.
  if (body == kPlaceholderJson) return DataJson{type, DataJson_Empty{}};
  return As<DataJson_Empty>(type, body);
}

Error DecodeDataJsonInto(Side side, uint16_t type, std::string_view body, DataJson& out) {
  out.EventType = type;
  if (type == Event_CallChildOut) {
    // The record the bulk of the traffic carries: decoded into the room the
    // last one left.
    auto* rec = std::get_if<DataJson_CallChildOut>(&out.Data);
    if (!rec) rec = &out.Data.emplace<DataJson_CallChildOut>();
    rec->ReturnMessage.clear();
    rec->ReturnData.clear();
    JsonReader r(body);
    if (!Read(r, *rec) || !r.AtEnd()) return DecodeError(type);
    return Error();
  }
  auto decoded = DecodeDataJson(side, type, body);
  if (!decoded.ok()) return decoded.error();
  out = std::move(*decoded);
  return Error();
}

void AppendPayload(std::string& out, const Payload& p) {
  std::visit([&](const auto& rec) { Write(out, rec); }, p);
}

template <PayloadRecord R>
void AppendRecord(std::string& out, const R& record) {
  Write(out, record);
}

template void AppendRecord(std::string&, const DataJson_Empty&);
template void AppendRecord(std::string&, const DataJson_UpdateUserToken&);
template void AppendRecord(std::string&, const DataJson_CompanyInfo&);
template void AppendRecord(std::string&, const DataJson_WebsocketMsg&);
template void AppendRecord(std::string&, const DataJson_SecurityTrigger&);
template void AppendRecord(std::string&, const DataJson_SystemInfo&);
template void AppendRecord(std::string&, const DataJson_SoftwareAlarm&);
template void AppendRecord(std::string&, const DataJson_ProcessAlarm&);
template void AppendRecord(std::string&, const DataJson_CallChildOut&);

}  // namespace qv::ipc
