#include "qs_base/bfs_directory_traversal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "qv/safe_open.h"

namespace qs_base {
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A queued folder: its names below the root. Only the root's descriptor stays
// open for the walk, so a wide tree costs queue entries, not descriptors.
struct Queued {
  std::vector<std::string> names;
  int32_t depth;
};

std::string Join(std::string path, const std::string& name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string PathOf(const std::string& root, const std::vector<std::string>& names) {
  std::string path = root;
  for (const auto& n : names) path = Join(std::move(path), n);
  return path;
}

// Opens a queued folder from the root, one component at a time, each without
// following a link: a folder swapped for a link after it was listed fails here.
qv::Result<qv::UniqueFd> OpenQueued(int root, const std::vector<std::string>& names) {
  qv::UniqueFd cur(::dup(root));
  if (!cur.Valid()) return qv::ErrnoError("dup", errno);
  for (const auto& n : names) {
    auto next = qv::OpenFolderAt(cur.Get(), n);
    if (!next.ok()) return next.error();
    cur = std::move(*next);
  }
  return cur;
}

// The entry's own type, the link not followed; DT_UNKNOWN file systems need an lstat.
unsigned char EntryType(int dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st {};
  if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
}

}  // namespace

void BfsDirectoryTraversal(const std::string& root, const FileVisitor& visitor, int32_t max_depth) {
  auto root_fd = qv::OpenFolder(root, qv::PathLinks::kNone);
  if (!root_fd.ok()) return;
  std::deque<Queued> queue;
  queue.push_back({{}, 1});
  while (!queue.empty()) {
    Queued dir = std::move(queue.front());
    queue.pop_front();
    if (max_depth != 0 && dir.depth > max_depth) return;
    auto fd = OpenQueued(root_fd->Get(), dir.names);
    if (!fd.ok()) continue;
    // fdopendir takes the descriptor over; the listing reads the folder we opened.
    std::unique_ptr<DIR, DirClose> d(::fdopendir(fd->Get()));
    if (!d) continue;
    const int dfd = fd->Release();
    const std::string dir_path = PathOf(root, dir.names);
    while (dirent* e = ::readdir(d.get())) {
      std::string name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = EntryType(dfd, e);
      if (type == DT_DIR) {
        Queued sub{dir.names, dir.depth + 1};
        sub.names.push_back(std::move(name));
        queue.push_back(std::move(sub));
      } else if (type == DT_REG) {
        // The listed type is a hint: the open checks it again on the descriptor.
        auto file = qv::OpenRegularFileAt(dfd, name);
        if (!file.ok()) continue;
        if (!visitor(Join(dir_path, name), file->Get())) return;
      }
    }
  }
}

}  // namespace qs_base
