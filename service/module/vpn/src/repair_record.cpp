/*
 * Keeps a tunnel's network settings as a JSON file under the directory given by
 * helper::GetCurrentPath. SaveConfig writes what ToJSON produces, LoadConfig reads it back through
 * ParseVPNConfig, and DeleteConfig removes it; all three must be given the same name to meet the
 * same file. ToString gives a one-line text form that is not meant to be parsed back here.
 */
#include "qv/file.h"
#include "qv/vpn/repair_record.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "qv/gojson.h"
#include "qv/helper/base.h"
#include "qv/helper/file.h"

namespace qv::vpn {
namespace {

std::string BasePath(const std::string& name) {
  std::string base = helper::GetCurrentPath();
  // Avoids a double slash: "/opt/" and "/opt" lead to the same path, and "/" gives "/" plus the
  // name.
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

// An empty list is written as null, which ReadStrings takes as empty again.
nlohmann::ordered_json StringsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return v;
}

// Joins with spaces inside brackets: a and b give "[a b]", and an empty list gives "[]".
std::string JoinGo(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out + "]";
}

// An absent or null key is not an error and adds nothing. On a bad element out may already hold
// the earlier ones, so the caller has to discard it.
Error ReadStrings(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_array()) return Error(std::string("vpn.conf: ") + key + " is not a list");
  for (auto& s : *it) {
    if (!s.is_string()) return Error(std::string("vpn.conf: ") + key + " holds a non-string");
    out.push_back(s.get<std::string>());
  }
  return Error();
}

}  // namespace

std::string VPNConfig::ToJSON() const {
  // The ordered type writes the keys in the order they are assigned here.
  nlohmann::ordered_json j;
  j["Mode"] = Mode;
  j["TunName"] = TunName;
  j["PrimaryServic"] = PrimaryServic;
  if (ProtectedRoute.empty()) {
    j["ProtectedRoute"] = nullptr;
  } else {
    j["ProtectedRoute"] = nlohmann::ordered_json::array();
    for (auto& r : ProtectedRoute) {
      nlohmann::ordered_json o;
      o["Network"] = r.Network;
      o["Mask"] = r.Mask;
      o["IPv6"] = r.IPv6;
      j["ProtectedRoute"].push_back(o);
    }
  }
  j["DNS"] = StringsOrNull(DNS);
  j["UserDns"] = StringsOrNull(UserDns);
  // A fixed value in the written form; ParseVPNConfig does not read it back.
  j["IsIPv6"] = false;
  j["DNSMode"] = DNSMode;
  return GoJson(j);
}

std::string VPNConfig::ToString() const {
  std::string routes = "[";
  for (size_t i = 0; i < ProtectedRoute.size(); i++) {
    auto& r = ProtectedRoute[i];
    routes += (i ? " " : "") + std::string("{Network:") + r.Network + " Mask:" + std::to_string(r.Mask) +
              " IPv6:" + (r.IPv6 ? "true" : "false") + "}";
  }
  routes += "]";
  return "{Mode:" + std::to_string(Mode) + " TunName:" + TunName + " PrimaryServic:" + PrimaryServic +
         " ProtectedRoute:" + routes + " DNS:" + JoinGo(DNS) + " UserDns:" + JoinGo(UserDns) +
         " IsIPv6:false DNSMode:" + std::to_string(DNSMode) + "}";
}

// Rebuilds the settings from text, naming the offending key on failure. Absent or null keys keep
// the defaults of VPNConfig, and unknown keys are ignored.
Result<VPNConfig> ParseVPNConfig(std::string_view text) {
  // The last argument turns exceptions off, so bad syntax comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("vpn.conf: not a JSON object");
  VPNConfig c;
  auto num = [&](const char* key, int& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_number_integer()) return Error(std::string("vpn.conf: ") + key + " is not a number");
    out = it->get<int>();
    return Error();
  };
  auto str = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string()) return Error(std::string("vpn.conf: ") + key + " is not a string");
    out = it->get<std::string>();
    return Error();
  };
  // The braced list runs all six readers, in order, before the loop starts; the error returned is
  // the first in that order. The partly filled c is then dropped.
  for (Error e : {num("Mode", c.Mode), num("DNSMode", c.DNSMode), str("TunName", c.TunName),
                  str("PrimaryServic", c.PrimaryServic), ReadStrings(j, "DNS", c.DNS),
                  ReadStrings(j, "UserDns", c.UserDns)})
    if (!e.ok()) return e;
  auto routes = j.find("ProtectedRoute");
  if (routes != j.end() && !routes->is_null()) {
    if (!routes->is_array()) return Error("vpn.conf: ProtectedRoute is not a list");
    for (auto& o : *routes) {
      // The order of the tests matters: a missing key reads as null and fails its type check
      // before o["Mask"] is used. The limit of 255 keeps the narrowing below exact, as 300 would
      // otherwise turn into 44.
      if (!o.is_object() || !o.value("Network", nlohmann::json()).is_string() ||
          !o.value("Mask", nlohmann::json()).is_number_unsigned() || o["Mask"].get<unsigned>() > 255)
        return Error("vpn.conf: bad ProtectedRoute entry");
      c.ProtectedRoute.push_back(
          Route{o["Network"].get<std::string>(), static_cast<uint8_t>(o["Mask"].get<unsigned>()),
                o.contains("IPv6") && o["IPv6"].is_boolean() && o["IPv6"].get<bool>()});
    }
  }
  return c;
}

Error SaveConfig(const std::string& name, const VPNConfig& value) {
  return WriteFileAtomic(BasePath(name), value.ToJSON(), 0644);
}

Result<VPNConfig> LoadConfig(const std::string& name) {
  auto text = helper::ReadFile(BasePath(name));
  if (!text.ok()) return text.error();
  return ParseVPNConfig(*text);
}

Error DeleteConfig(const std::string& name) {
  std::string path = BasePath(name);
  // A file that does not exist is reported as an error too.
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return Error();
}

}  // namespace qv::vpn
