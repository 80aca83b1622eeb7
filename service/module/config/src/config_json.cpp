// The JSON form of the record: keys in declaration order, compact, with Go's
// escaping; decoding follows Go's rules (keys matched exactly, else without
// regard to case, later members win, unknown keys ignored, null leaves a
// field as it is, a wrong type fails the whole decode).
#include <strings.h>

#include <functional>
#include <utility>

#include "qv/config/config.h"
#include "qv/gojson.h"

namespace qv::config {
namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson CookieJSON(const Cookie& k) {
  OrderedJson j;
  j["Name"] = k.Name;
  j["Value"] = k.Value;
  j["Path"] = k.Path;
  j["Domain"] = k.Domain;
  j["Expires"] = k.Expires;
  j["RawExpires"] = k.RawExpires;
  j["MaxAge"] = k.MaxAge;
  j["Secure"] = k.Secure;
  j["HttpOnly"] = k.HttpOnly;
  j["SameSite"] = k.SameSite;
  j["Raw"] = k.Raw;
  j["Unparsed"] = k.Unparsed ? OrderedJson(*k.Unparsed) : OrderedJson(nullptr);
  return j;
}

OrderedJson ConfigJSON(const Config& c) {
  OrderedJson company;
  company["code"] = c.Company.Code;
  company["name"] = c.Company.Name;
  company["enable_self_signed"] = c.Company.EnableSelfSigned;
  company["self_signed_cert"] = c.Company.SelfSignedCert;
  company["enable_public_key"] = c.Company.EnablePublicKey;
  company["public_key"] = c.Company.PublicKey;

  OrderedJson user;
  user["Name"] = c.UserConfig.Name;
  if (c.UserConfig.Cookies) {
    user["Cookies"] = OrderedJson::array();
    for (const auto& k : *c.UserConfig.Cookies) user["Cookies"].push_back(CookieJSON(k));
  } else {
    user["Cookies"] = nullptr;
  }
  user["Lang"] = c.UserConfig.Lang;

  OrderedJson j;
  j["domain"] = c.Domain;
  j["company"] = std::move(company);
  j["device_id"] = c.DeviceId;
  j["rpc_key"] = c.RPCKey;
  j["user_config"] = std::move(user);
  j["vpn_domain"] = c.VPNDomain;
  if (c.Cache) {
    j["cache"] = OrderedJson::object();
    for (const auto& [k, v] : *c.Cache) j["cache"][k] = OrderedJson(v);  // std::map: sorted like a Go map
  } else {
    j["cache"] = nullptr;
  }
  return j;
}

// One field of a record: its JSON key and how a value is stored.
struct Field {
  const char* key;
  std::function<Error(const OrderedJson&)> set;
};

Error TypeError(const OrderedJson& v, const char* want, const char* key) {
  return Error(std::string("json: cannot unmarshal ") + v.type_name() + " into Go struct field " + key + " of type " +
               want);
}

// A text, boolean or integer field; null leaves it as it is.
template <class V>
Field Scalar(const char* key, V& out, bool (OrderedJson::*is)() const noexcept, const char* go_type) {
  return {key, [&out, key, is, go_type](const OrderedJson& v) {
            if (v.is_null()) return Error();
            if (!(v.*is)()) return TypeError(v, go_type, key);
            out = v.get<V>();
            return Error();
          }};
}
Field Text(const char* key, std::string& out) { return Scalar(key, out, &OrderedJson::is_string, "string"); }
Field Bool(const char* key, bool& out) { return Scalar(key, out, &OrderedJson::is_boolean, "bool"); }
Field Int(const char* key, int64_t& out) { return Scalar(key, out, &OrderedJson::is_number_integer, "int"); }

// Go keeps decoding after a type error and reports the first one at the end.
Error DecodeObject(const OrderedJson& v, const char* what, const std::vector<Field>& fields) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeError(v, what, what);
  Error first;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* match = nullptr;
    for (const auto& f : fields)
      if (it.key() == f.key) match = &f;
    if (!match)
      for (const auto& f : fields)
        if (::strcasecmp(it.key().c_str(), f.key) == 0) {
          match = &f;
          break;
        }
    if (!match) continue;
    Error err = match->set(it.value());
    if (!err.ok() && first.ok()) first = err;
  }
  return first;
}

Error DecodeStrings(const OrderedJson& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return Error();
  }
  if (!v.is_array()) return TypeError(v, "[]string", "Unparsed");
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return TypeError(e, "string", "Unparsed");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Error();
}

Error DecodeCookie(const OrderedJson& v, Cookie& k) {
  return DecodeObject(v, "http.Cookie",
                      {Text("Name", k.Name), Text("Value", k.Value), Text("Path", k.Path), Text("Domain", k.Domain),
                       Text("Expires", k.Expires), Text("RawExpires", k.RawExpires), Int("MaxAge", k.MaxAge),
                       Bool("Secure", k.Secure), Bool("HttpOnly", k.HttpOnly), Int("SameSite", k.SameSite),
                       Text("Raw", k.Raw),
                       {"Unparsed", [&k](const OrderedJson& x) { return DecodeStrings(x, k.Unparsed); }}});
}

Error DecodeCookies(const OrderedJson& v, std::shared_ptr<const CookieList>& out) {
  if (v.is_null()) {
    out.reset();
    return Error();
  }
  if (!v.is_array()) return TypeError(v, "[]*http.Cookie", "Cookies");
  auto list = std::make_shared<CookieList>();
  for (const auto& e : v) {
    Cookie k;
    if (Error err = DecodeCookie(e, k); !err.ok()) return err;
    list->push_back(std::move(k));
  }
  out = std::move(list);
  return Error();
}

Error DecodeCache(const OrderedJson& v, std::shared_ptr<const CacheMap>& out) {
  if (v.is_null()) {
    out.reset();
    return Error();
  }
  if (!v.is_object()) return TypeError(v, "map[string]interface {}", "cache");
  auto map = std::make_shared<CacheMap>();
  for (auto it = v.begin(); it != v.end(); ++it) (*map)[it.key()] = nlohmann::json(it.value());
  out = std::move(map);
  return Error();
}

}  // namespace

std::string EncodeJSON(const Config& c) { return GoJson(ConfigJSON(c)); }

Error DecodeJSON(std::string_view text, Config& c) {
  OrderedJson j = OrderedJson::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON");
  auto& co = c.Company;
  auto& u = c.UserConfig;
  return DecodeObject(
      j, "config.Config",
      {Text("domain", c.Domain),
       {"company",
        [&co](const OrderedJson& v) {
          return DecodeObject(v, "config.CompanyInfo",
                              {Text("code", co.Code), Text("name", co.Name),
                               Bool("enable_self_signed", co.EnableSelfSigned),
                               Text("self_signed_cert", co.SelfSignedCert),
                               Bool("enable_public_key", co.EnablePublicKey), Text("public_key", co.PublicKey)});
        }},
       Text("device_id", c.DeviceId), Text("rpc_key", c.RPCKey),
       {"user_config",
        [&u](const OrderedJson& v) {
          return DecodeObject(
              v, "config.User",
              {Text("Name", u.Name), {"Cookies", [&u](const OrderedJson& x) { return DecodeCookies(x, u.Cookies); }},
               Text("Lang", u.Lang)});
        }},
       Text("vpn_domain", c.VPNDomain),
       {"cache", [&c](const OrderedJson& v) { return DecodeCache(v, c.Cache); }}});
}

std::string Config::BaseURL() const {
  if (!Domain.empty() && Domain.back() == '/') return Domain.substr(0, Domain.size() - 1);
  return Domain;
}

}  // namespace qv::config
