#include "qv/bundle/bundle.h"
#include "qv/file.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

namespace qv::bundle {
namespace {

constexpr size_t kMaxPlistBytes = 1 << 20;

// The text under `key`; empty when absent or not a text. Read through the
// string's pointer and length: the library asserts (aborts) when a binary
// list's text holds a NUL byte and is read as a C string.
std::optional<std::string> DictText(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* val = plist_get_string_ptr(item, &len);
  if (!val) return std::nullopt;
  return std::string(val, static_cast<size_t>(len));
}

std::string DictString(plist_t dict, const char* key) { return DictText(dict, key).value_or(""); }

// A binary property list names shared objects by reference, so a file of a
// few hundred bytes can stand for billions of nodes once expanded, which is
// what the parser builds. The expanded size is counted first, from the
// object table alone; more than kMaxNodes nodes, a reference cycle or a
// table that cannot be walked refuses the file.
constexpr uint64_t kMaxNodes = 1 << 16;

class BinaryCount {
 public:
  explicit BinaryCount(std::string_view b) : b_(b) {}

  bool Acceptable() {
    if (b_.size() < 8 + 32) return false;
    const size_t t = b_.size() - 32;
    offset_size_ = static_cast<uint8_t>(b_[t + 6]);
    ref_size_ = static_cast<uint8_t>(b_[t + 7]);
    uint64_t count = Uint(t + 8, 8), top = Uint(t + 16, 8), table = Uint(t + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8 || count == 0 || count > b_.size() ||
        top >= count || table >= t || (t - table) / offset_size_ < count) {
      return false;
    }
    table_ = table;
    count_ = count;
    memo_.assign(count, kUnseen);
    return Nodes(top, 0) <= kMaxNodes;
  }

 private:
  static constexpr uint64_t kUnseen = ~uint64_t{0}, kBusy = kUnseen - 1, kBad = kMaxNodes + 1;

  uint64_t Uint(size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b_[at + i]);
    return v;
  }

  // Expanded nodes of object `obj`, saturated at kBad.
  uint64_t Nodes(uint64_t obj, int depth) {
    if (obj >= count_ || depth > 512) return kBad;
    if (memo_[obj] == kBusy) return kBad;  // a cycle
    if (memo_[obj] != kUnseen) return memo_[obj];
    memo_[obj] = kBusy;
    uint64_t n = Walk(Uint(table_ + obj * offset_size_, offset_size_), depth);
    memo_[obj] = n;
    return n;
  }

  uint64_t Walk(uint64_t at, int depth) {
    if (at >= b_.size() - 32) return kBad;
    const uint8_t marker = static_cast<uint8_t>(b_[at]);
    const uint8_t kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return 1;  // no references inside
    uint64_t len = marker & 0x0F;
    size_t refs = at + 1;
    if (len == 0x0F) {  // the length follows as an integer object
      if (refs >= b_.size() - 32) return kBad;
      const uint8_t int_marker = static_cast<uint8_t>(b_[refs]);
      const size_t width = size_t{1} << (int_marker & 0x0F);
      if ((int_marker >> 4) != 0x1 || width > 8 || refs + 1 + width > b_.size() - 32) return kBad;
      len = Uint(refs + 1, width);
      refs += 1 + width;
    }
    if (kind == 0xD) len *= 2;
    if (len > (b_.size() - 32 - refs) / ref_size_) return kBad;
    uint64_t total = 1;
    for (uint64_t i = 0; i < len && total <= kMaxNodes; ++i) {
      total += Nodes(Uint(refs + i * ref_size_, ref_size_), depth + 1);
    }
    return std::min(total, kBad);
  }

  std::string_view b_;
  uint8_t offset_size_ = 0, ref_size_ = 0;
  uint64_t table_ = 0, count_ = 0;
  std::vector<uint64_t> memo_;
};

// The root of a property list; none when it is not one or is too large.
plist_t ParseRoot(std::string_view text) {
  if (text.empty() || text.size() > kMaxPlistBytes) return nullptr;
  if (text.starts_with("bplist00") && !BinaryCount(text).Acceptable()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  return root;
}

}  // namespace

void PlistFree::operator()(void* node) const {
  if (node) plist_free(static_cast<plist_t>(node));
}

PlistRoot ParsePlist(std::string_view text) { return PlistRoot(ParseRoot(text)); }

std::string ReadFileLimited(const std::string& path) { return ReadFilePrefix(path, kMaxPlistBytes + 1); }

std::optional<BundleInfo> ParseInfoPlist(std::string_view text) {
  plist_t root = ParseRoot(text);
  if (!root) return std::nullopt;
  std::unique_ptr<void, decltype(&plist_free)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  BundleInfo info;
  info.identifier = DictString(root, "CFBundleIdentifier");
  info.name = DictString(root, "CFBundleDisplayName");
  if (info.name.empty()) info.name = DictString(root, "CFBundleName");
  return info;
}

std::optional<PlistStrings> ReadInfoPlistStrings(std::string_view text, const std::vector<std::string>& keys) {
  plist_t root = ParseRoot(text);
  if (!root) return std::nullopt;
  std::unique_ptr<void, decltype(&plist_free)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  // Looked up key by key: iterating the dictionary reads its keys as C
  // strings, which the library asserts on for a key with a NUL byte.
  PlistStrings out;
  for (const auto& key : keys) {
    if (auto v = DictText(root, key.c_str())) out.emplace(key, std::move(*v));
  }
  return out;
}

std::optional<PlistStrings> ReadInfoPlistFile(const std::string& path, const std::vector<std::string>& keys) {
  return ReadInfoPlistStrings(ReadFileLimited(path), keys);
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
