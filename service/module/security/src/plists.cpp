#include "qv/security/plists.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "qv/bundle/bundle.h"

namespace qv::security {
namespace {

constexpr size_t kMaxBytes = 1 << 20;

// A dictionary root, or the decoding error.
Result<bundle::PlistRoot> Root(std::string_view bytes) {
  bundle::PlistRoot root = bundle::ParsePlist(bytes);
  if (!root) return Error("not a property list");
  if (plist_get_node_type(static_cast<plist_t>(root.get())) != PLIST_DICT)
    return Error("property list is not a dictionary");
  return root;
}

Error WrongKind(const char* key, const char* want) {
  return Error(std::string("property \"") + key + "\" is not " + want);
}

// Each reader leaves `out` alone when the key is absent. Texts are read by
// pointer and length: the library asserts on a NUL inside a C-string read.
Error ReadString(plist_t dict, const char* key, std::string& out) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item) return Error();
  if (plist_get_node_type(item) != PLIST_STRING) return WrongKind(key, "a string");
  uint64_t len = 0;
  const char* val = plist_get_string_ptr(item, &len);
  out = val ? std::string(val, static_cast<size_t>(len)) : std::string();
  return Error();
}

Error ReadInt(plist_t dict, const char* key, int64_t& out) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item) return Error();
  if (plist_get_node_type(item) != PLIST_UINT) return WrongKind(key, "an integer");
  uint64_t v = 0;
  plist_get_uint_val(item, &v);
  out = static_cast<int64_t>(v);  // the library keeps negative values in two's complement
  return Error();
}

Error ReadBool(plist_t dict, const char* key, bool& out) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item) return Error();
  if (plist_get_node_type(item) != PLIST_BOOLEAN) return WrongKind(key, "a boolean");
  uint8_t v = 0;
  plist_get_bool_val(item, &v);
  out = v != 0;
  return Error();
}

Result<std::optional<Power>> ReadPower(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item) return std::optional<Power>();
  if (plist_get_node_type(item) != PLIST_DICT) return WrongKind(key, "a dictionary");
  Power p;
  if (Error e = ReadInt(item, "Display Sleep Timer", p.DisplaySleepTimer); !e.ok()) return e;
  return std::optional<Power>(p);
}

}  // namespace

Result<Firewall> DecodeFirewall(std::string_view bytes) {
  auto root = Root(bytes);
  if (!root.ok()) return root.error();
  Firewall f;
  if (Error e = ReadInt(static_cast<plist_t>(root->get()), "globalstate", f.GlobalState); !e.ok()) return e;
  return f;
}

Result<LoginWindow> DecodeLoginWindow(std::string_view bytes) {
  auto root = Root(bytes);
  if (!root.ok()) return root.error();
  plist_t d = static_cast<plist_t>(root->get());
  LoginWindow w;
  if (Error e = ReadBool(d, "GuestEnabled", w.GuestEnabled); !e.ok()) return e;
  if (Error e = ReadString(d, "autoLoginUser", w.AutoLoginUser); !e.ok()) return e;
  if (Error e = ReadString(d, "lastUserName", w.LastUserName); !e.ok()) return e;
  return w;
}

Result<SystemPolicy> DecodeSystemPolicy(std::string_view bytes) {
  auto root = Root(bytes);
  if (!root.ok()) return root.error();
  SystemPolicy s;
  if (Error e = ReadString(static_cast<plist_t>(root->get()), "enabled", s.Enabled); !e.ok()) return e;
  return s;
}

Result<PowerManagement> DecodePowerManagement(std::string_view bytes) {
  auto root = Root(bytes);
  if (!root.ok()) return root.error();
  plist_t d = static_cast<plist_t>(root->get());
  PowerManagement pm;
  auto ac = ReadPower(d, "AC Power");
  if (!ac.ok()) return ac.error();
  auto battery = ReadPower(d, "Battery Power");
  if (!battery.ok()) return battery.error();
  pm.AC = *ac;
  pm.Battery = *battery;
  return pm;
}

Result<std::vector<PasswordPolicy>> DecodePasswordPolicies(std::string_view output) {
  // pwpolicy prints a heading line before the property list.
  size_t nl = output.find('\n');
  std::string_view body = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
  auto root = Root(body);
  if (!root.ok()) return root.error();
  std::vector<PasswordPolicy> out;
  plist_t list = plist_dict_get_item(static_cast<plist_t>(root->get()), "policyCategoryPasswordContent");
  if (!list) return out;
  if (plist_get_node_type(list) != PLIST_ARRAY) return WrongKind("policyCategoryPasswordContent", "an array");
  const uint32_t n = plist_array_get_size(list);
  for (uint32_t i = 0; i < n; ++i) {
    plist_t item = plist_array_get_item(list, i);
    if (plist_get_node_type(item) != PLIST_DICT) return Error("a password policy is not a dictionary");
    PasswordPolicy p;
    if (Error e = ReadString(item, "policyContent", p.Content); !e.ok()) return e;
    if (Error e = ReadString(item, "policyIdentifier", p.Identifier); !e.ok()) return e;
    out.push_back(std::move(p));
  }
  return out;
}

SettingFile ReadSettingFile(const std::string& path) {
  SettingFile f;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    f.problem = FileProblem::kNotFound;
    f.error = PathError("open", path, errno);
    return f;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    f.problem = FileProblem::kNotFound;
    f.error = PathError("open", path, errno);
    return f;
  }
  std::string bytes;
  bytes.resize(kMaxBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxBytes) {
    f.problem = FileProblem::kUndecodable;
    f.error = Error(path + ": larger than 1 MiB");
    return f;
  }
  f.bytes = std::move(bytes);
  return f;
}

}  // namespace qv::security
