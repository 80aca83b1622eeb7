#include "qv/bundle/bundle.h"
#include "qv/file.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace qv::bundle {
namespace {

constexpr size_t kMaxPlistBytes = 1 << 20;

std::string DictString(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return "";
  char* val = nullptr;
  plist_get_string_val(item, &val);
  std::string out = val ? val : "";
  free(val);
  return out;
}

}  // namespace

std::string ReadFileLimited(const std::string& path) { return ReadFilePrefix(path, kMaxPlistBytes + 1); }

std::optional<BundleInfo> ParseInfoPlist(std::string_view text) {
  if (text.empty() || text.size() > kMaxPlistBytes) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, decltype(&plist_free)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  BundleInfo info;
  info.identifier = DictString(root, "CFBundleIdentifier");
  info.name = DictString(root, "CFBundleDisplayName");
  if (info.name.empty()) info.name = DictString(root, "CFBundleName");
  return info;
}

std::optional<PlistStrings> ReadInfoPlistStrings(std::string_view text) {
  if (text.empty() || text.size() > kMaxPlistBytes) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, decltype(&plist_free)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  PlistStrings out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  if (!it) return out;
  for (;;) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(root, it, &key, &val);
    if (!key) break;
    if (val && plist_get_node_type(val) == PLIST_STRING) {
      char* s = nullptr;
      plist_get_string_val(val, &s);
      out.emplace(key, s ? s : "");
      free(s);
    }
    free(key);
  }
  free(it);
  return out;
}

std::optional<PlistStrings> ReadInfoPlistFile(const std::string& path) {
  // One byte past the limit tells a file that is too large from one at it.
  return ReadInfoPlistStrings(ReadFileLimited(path));
}

std::optional<BundleInfo> EnclosingBundle(const std::string& executable) {
  std::string dir = executable;
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    dir.resize(slash);
    if (!dir.ends_with(".app")) continue;
    auto info = ParseInfoPlist(ReadFileLimited(dir + "/Contents/Info.plist"));
    if (!info) continue;
    info->path = dir;
    return info;
  }
}

}  // namespace qv::bundle
