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

std::optional<BundleInfo> EnclosingBundle(const std::string& executable) {
  std::string dir = executable;
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    dir.resize(slash);
    if (!dir.ends_with(".app")) continue;
    auto info = ParseInfoPlist(ReadFilePrefix(dir + "/Contents/Info.plist", kMaxPlistBytes));
    if (!info) continue;
    info->path = dir;
    return info;
  }
}

}  // namespace qv::bundle
