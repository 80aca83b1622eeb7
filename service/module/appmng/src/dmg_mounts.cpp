#include "qv/appmng/dmg_mounts.h"

#include <plist/plist.h>

#include <memory>

namespace qv::appmng {
namespace {

constexpr size_t kMaxList = 4 << 20;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

Result<std::string> Text(plist_t dict, const char* key, bool required) {
  plist_t v = plist_dict_get_item(dict, key);
  if (!v) {
    if (required) return Error(std::string("mount list: missing ") + key);
    return std::string();
  }
  if (plist_get_node_type(v) != PLIST_STRING) return Error(std::string("mount list: ") + key + " is not a string");
  char* s = nullptr;
  plist_get_string_val(v, &s);
  std::string out = s ? s : "";
  free(s);
  return out;
}

}  // namespace

Result<std::vector<ImageInfo>> ParseMountList(std::string_view text) {
  if (text.size() > kMaxList) return Error("mount list too long");
  if (text.empty()) return Error("mount list: empty");
  plist_t raw = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &raw);
  std::unique_ptr<void, PlistFree> root(raw);
  if (!raw || plist_get_node_type(raw) != PLIST_DICT) return Error("mount list: not a property-list dictionary");
  std::vector<ImageInfo> out;
  plist_t images = plist_dict_get_item(raw, "images");
  if (!images) return out;
  if (plist_get_node_type(images) != PLIST_ARRAY) return Error("mount list: images is not an array");
  for (uint32_t i = 0, n = plist_array_get_size(images); i < n; ++i) {
    plist_t img = plist_array_get_item(images, i);
    if (plist_get_node_type(img) != PLIST_DICT) return Error("mount list: an image is not a dictionary");
    ImageInfo info;
    auto path = Text(img, "image-path", false);
    if (!path.ok()) return path.error();
    info.image_path = *path;
    plist_t ents = plist_dict_get_item(img, "system-entities");
    if (ents && plist_get_node_type(ents) != PLIST_ARRAY) return Error("mount list: system-entities is not an array");
    for (uint32_t k = 0, m = ents ? plist_array_get_size(ents) : 0; k < m; ++k) {
      plist_t e = plist_array_get_item(ents, k);
      if (plist_get_node_type(e) != PLIST_DICT) return Error("mount list: an entity is not a dictionary");
      auto dev = Text(e, "dev-entry", false);
      auto mp = Text(e, "mount-point", false);
      if (!dev.ok()) return dev.error();
      if (!mp.ok()) return mp.error();
      info.system_entities.push_back({*dev, *mp});
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<MountInfo> MountsOf(const std::vector<ImageInfo>& images, const std::string& image) {
  std::vector<MountInfo> out;
  for (const ImageInfo& i : images)
    if (i.image_path == image)
      for (const MountInfo& m : i.system_entities)
        if (!m.mount_point.empty()) out.push_back(m);
  return out;
}

}  // namespace qv::appmng
