#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "qv/bundle/bundle.h"
#include "qv/paths.h"

namespace qv::bundle {
namespace {

// Below a folder, bundles are looked for this deep ("/Applications/Utilities/X.app" is 2).
constexpr int kMaxDepth = 3;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool IsDir(const std::string& path) {  // the link itself, never its target
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first bundle with `id` below `folder` (a macOS path), lexical order,
// no link followed, not inside other bundles.
std::string Find(const std::string& folder, const std::string& id, int depth) {
  const std::string real = SystemPath(folder);
  for (const auto& name : Entries(real)) {
    const std::string path = folder + "/" + name;
    if (!IsDir(real + "/" + name)) continue;
    if (name.ends_with(".app")) {
      auto info = ParseInfoPlist(ReadFileLimited(SystemPath(path) + "/Contents/Info.plist"));
      if (info && info->identifier == id) return path;
      continue;
    }
    if (depth < kMaxDepth) {
      if (auto found = Find(path, id, depth + 1); !found.empty()) return found;
    }
  }
  return "";
}

}  // namespace

std::string LocateApplication(const std::string& bundle_id) {
  if (bundle_id.empty()) return "";
  std::vector<std::string> folders = {"/Applications", "/System/Applications",
                                      "/System/Library/CoreServices/Applications", "/Users/Shared/Applications",
                                      "/Library/Application Support"};
  const auto users = Entries(SystemPath("/Users"));
  for (const auto& u : users) folders.push_back("/Users/" + u + "/Applications");
  for (const auto& v : Entries(SystemPath("/Volumes"))) folders.push_back("/Volumes/" + v);
  for (const auto& u : users) folders.push_back("/Users/" + u + "/.Trash");
  for (const auto& f : folders) {
    if (!IsDir(SystemPath(f))) continue;
    if (auto found = Find(f, bundle_id, 1); !found.empty()) return found;
  }
  return "";
}

}  // namespace qv::bundle
