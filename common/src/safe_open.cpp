/*
 * Opens files and folders without following a symbolic link at the last component or, unless the
 * caller allows linked folders, anywhere on the path. Path variants go through OpenPath, which
 * tries openat2 and falls back to a walk by hand; the At variants take one entry name in an open
 * folder. Files then pass CheckRegular, which judges the open descriptor and not the path. Listing
 * and reading work on open descriptors, within a limit the caller gives.
 */
#include "qv/safe_open.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

namespace qv {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and keep -1.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void UniqueFd::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO without a writer; CheckRegular then turns the
// FIFO away.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// openat2 refusing every link on the way; -1 with errno ENOSYS where the
// kernel (or a seccomp filter) does not offer it.
int OpenNoLinks(const std::string& path, int flags) {
#ifdef SYS_openat2
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);  // EAGAIN would be the owner's lease (O_NONBLOCK): retrying spins
  // A seccomp filter may answer EPERM instead of ENOSYS. Both errors are mapped to the one value
  // that makes OpenPath fall back.
  if (fd < 0 && (errno == EPERM || errno == E2BIG)) errno = ENOSYS;  // filtered: walk by hand
  return fd;
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// The same by a walk, one component at a time, each folder opened relative to
// the one before without following a link. Outside the anonymous namespace
// so the tests can run it on kernels that have openat2.
int WalkNoLinks(const std::string& path, int flags) {
  std::string_view rest(path);
  int cur = ::open(rest.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return -1;
  std::vector<std::string> parts;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Empty and "." parts are dropped, so "/a//./b/" gives a and b.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (parts.empty()) {  // "/" or ".": the start folder itself
    int fd = ::openat(cur, ".", flags);
    // Saved because close may change errno, which the caller reads.
    int err = errno;
    ::close(cur);
    errno = err;
    return fd;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH asks only for search permission on the folders passed through, not for read
    // permission.
    int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (next < 0) {
      struct stat st;
      // With O_DIRECTORY a link is reported as ENOTDIR; looking at the entry restores ELOOP, the
      // error openat2 gives for a link.
      if (::fstatat(cur, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  int fd = ::openat(cur, parts.back().c_str(), flags);
  int err = errno;
  ::close(cur);
  errno = err;
  return fd;
}

namespace {

int OpenPath(const std::string& path, int flags, PathLinks links) {
  // Links among the folders are followed here, but O_NOFOLLOW in flags still refuses one as the
  // last component.
  if (links == PathLinks::kFolders) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  int fd = OpenNoLinks(path, flags);
  if (fd < 0 && errno == ENOSYS) fd = WalkNoLinks(path, flags);
  return fd;
}

Result<UniqueFd> CheckRegular(int fd, std::string_view what, struct stat* out) {
  // Takes ownership before the first check, so the error returns need no close of their own.
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", what, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + std::string(what) + ": not a regular file", EINVAL);
  // Filled only on success; on an error the caller's struct is left as it was.
  if (out != nullptr) *out = st;
  return owned;
}

bool OneComponent(const std::string& name) {
  // O_NOFOLLOW covers only the last component, so a name with a slash could pass through a link,
  // and ".." would leave the folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path, PathLinks links, struct stat* st) {
  int fd = OpenPath(path, kFileFlags, links);
  if (fd < 0) return PathError("open", path, errno);
  return CheckRegular(fd, path, st);
}

Result<UniqueFd> OpenRegularFileAt(int folder, const std::string& name, struct stat* st) {
  if (!OneComponent(name)) return Error("open " + name + ": not a single entry name", EINVAL);
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), kFileFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", name, errno);
  return CheckRegular(fd, name, st);
}

Result<UniqueFd> OpenFolder(const std::string& path, PathLinks links) {
  int fd = OpenPath(path, kFolderFlags, links);
  if (fd < 0) return PathError("open", path, errno);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenFolderAt(int folder, const std::string& name) {
  if (!OneComponent(name)) return Error("open " + name + ": not a single entry name", EINVAL);
  int fd = ::openat(folder, name.c_str(), kFolderFlags);
  if (fd < 0) return PathError("open", name, errno);
  return UniqueFd(fd);
}

// Device and inode together identify a file; a failing fstat counts as not the same.
bool SameFile(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

Result<std::vector<FolderEntry>> ListFolder(int folder, size_t limit) {
  // A fresh open has its own read position, so listing neither moves the caller's descriptor nor
  // depends on where it stands.
  int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return ErrnoError("open folder", errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return ErrnoError("open folder", err);
  }
  std::vector<FolderEntry> entries;
  Error failed;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // start at 0.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Checked before adding, so exactly limit entries are still accepted.
    if (entries.size() >= limit) {
      failed = Error("list folder: more than " + std::to_string(limit) + " entries", E2BIG);
      break;
    }
    entries.push_back({std::string(name), entry->d_type});
  }
  if (failed.ok() && errno != 0) failed = ErrnoError("read folder", errno);
  ::closedir(dir);
  if (!failed.ok()) return failed;
  return entries;
}

Result<std::string> ReadAllFd(int fd, size_t limit, const std::string& what) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", what, errno);
    }
    if (n == 0) return data;
    // Tested before appending, so data never exceeds limit: with limit 10, a 10-byte file is
    // returned and an 11-byte one fails with EFBIG.
    if (data.size() + static_cast<size_t>(n) > limit) {
      return Error("read " + what + ": larger than " + std::to_string(limit) + " bytes", EFBIG);
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qv
