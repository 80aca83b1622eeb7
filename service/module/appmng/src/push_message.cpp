#include "qv/appmng/push_message.h"

#include <cctype>
#include <cstdint>

namespace qv::appmng {
namespace {

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The member named `key` (exact name first, then without regard to case).
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (SameKey(i.key(), key)) return &*i;
  return nullptr;
}

Error TypeError(std::string_view key, const nlohmann::json& v, const char* want) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key) +
               " of type " + want);
}

Error Text(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
  return Error();
}

Error Integer(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return Error();
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return TypeError(key, *v, "int64 (out of range)");
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Error();
  }
  return TypeError(key, *v, "int64");
}

Error Bool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
  return Error();
}

bool IsHexDigits(const std::string& s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

Result<InstallationPushMessage> DecodePushMessage(std::string_view data) {
  if (data.size() > kMaxPushMessage) return Error("push message too long: " + std::to_string(data.size()) + " bytes");
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) return Error("invalid character in push message: not JSON");
  if (!j.is_object()) return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into InstallationPushMessage");
  InstallationPushMessage m;
  for (Error e : {Integer(j, "task_id", m.task_id), Text(j, "did", m.did), Text(j, "package_url", m.package_url),
                  Text(j, "hash", m.hash), Text(j, "software_name", m.software_name),
                  Text(j, "package_key", m.package_key), Text(j, "publisher", m.publisher),
                  Text(j, "bundle_id", m.bundle_id), Integer(j, "size", m.size), Text(j, "signature", m.signature),
                  Bool(j, "enable_install_check", m.enable_install_check),
                  Bool(j, "enable_speed_limit", m.enable_speed_limit), Integer(j, "speed_limit", m.speed_limit)})
    if (!e.ok()) return e;
  return m;
}

Error Validation(const InstallationPushMessage& m, const std::string& device_id) {
  if (m.package_url.empty() || m.hash.empty() || m.package_key.empty())
    return Error("invalid InstallationPushMessage, lack of required fields");
  if (m.did != device_id) return Error("invalid InstallationPushMessage, device id not match");
  if (m.hash.size() != 32 || !IsHexDigits(m.hash))
    return Error("invalid InstallationPushMessage, hash is not 32 hexadecimal digits");
  if (m.size < 0) return Error("invalid InstallationPushMessage, negative size");
  return Error();
}

const char* PushErrorText(int code) {
  switch (code) {
    case kInvalidInstallationPushMessage: return "invalid installation push message";
    case kIncorrectAppHash: return "incorrect hash of download app";
    case kNotSupportedInstallationFile: return "Unsupported software installation package format";
    case kIncorrectAppSign: return "incorrect sign of download app";
    case kDownloadApp: return "failed to download app";
    case kAppInstallation: return "failed to install app";
    default: return "";
  }
}

nlohmann::ordered_json ToJSON(const InstallationResultData& r) {
  nlohmann::ordered_json j;
  j["code"] = r.code;
  j["msg"] = r.msg;
  j["package_key"] = r.package_key;
  j["task_id"] = r.task_id;
  return j;
}

Error WrapPushError(int code, const std::string& message, const Error& cause) {
  std::string cause_text = cause.ok() ? "" : cause.Text();
  return Error(cause_text + ": " + message, code);
}

}  // namespace qv::appmng
