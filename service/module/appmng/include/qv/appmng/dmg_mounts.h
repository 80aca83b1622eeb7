// The mounted-image list that "hdiutil info -plist" prints, and the mounts
// of one image in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::appmng {

struct MountInfo {
  std::string dev_entry;    // "dev-entry"
  std::string mount_point;  // "mount-point"; empty for entities without a file system
};
struct ImageInfo {
  std::string image_path;               // "image-path"
  std::vector<MountInfo> system_entities;  // "system-entities"
};

// XML or binary property list; a list that is not a dictionary with an
// "images" array, or entries of the wrong types, are errors. Longer texts
// than 4 MiB are refused unread.
Result<std::vector<ImageInfo>> ParseMountList(std::string_view plist);

// The entities with a mount point of every image whose path is `image`.
std::vector<MountInfo> MountsOf(const std::vector<ImageInfo>& images, const std::string& image);

}  // namespace qv::appmng
