#include "qs_base/bfs_directory_traversal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <utility>

namespace qs_base {
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string Join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

void BfsDirectoryTraversal(const std::string& root, const FileVisitor& visitor, int32_t max_depth) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::deque<std::pair<std::string, int32_t>> queue;
  queue.emplace_back(root, 1);
  while (!queue.empty()) {
    auto [dir, depth] = std::move(queue.front());
    queue.pop_front();
    if (max_depth != 0 && depth > max_depth) return;
    std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
    if (!d) continue;
    int dfd = ::dirfd(d.get());
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      // The entry's own type; DT_UNKNOWN file systems need an lstat.
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(dfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : S_ISLNK(est.st_mode) ? DT_LNK : DT_FIFO;
      }
      if (type == DT_DIR) {
        queue.emplace_back(Join(dir, e->d_name), depth + 1);
      } else if (type == DT_REG) {
        if (!visitor(Join(dir, e->d_name))) return;
      }
    }
  }
}

}  // namespace qs_base
