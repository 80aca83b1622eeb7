// Opening files that other accounts own, for a root process.
//
// A user can swap any file or folder it owns between our look and our read:
// a FIFO that blocks the open for ever, a device that never ends, a link to a
// root-only file. So a file is opened once, without following links and
// without blocking, its type is checked on the descriptor, and from then on
// only that descriptor is used; folders are walked by descriptor, one entry
// at a time, so a folder swapped for a link after it was listed is not
// entered.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "qv/error.h"

namespace qv {

// One descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Close();
  int Release();  // the caller now owns it

 private:
  int fd_ = -1;
};

// Which links of a path an open tolerates.
enum class PathLinks {
  // No component may be a symbolic link (openat2's RESOLVE_NO_SYMLINKS, or a
  // walk component by component where the kernel lacks it): for paths a user
  // can change anywhere below the root.
  kNone,
  // Only the last component must not be a link: for paths whose folders are
  // trusted (the system's own, or already checked).
  kFolders,
};

// Opens a regular file for reading: O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
// O_CLOEXEC, then fstat: a FIFO, socket, device or folder is refused with
// "open <path>: not a regular file" (code EINVAL), a link with ELOOP. `st`,
// when given, receives the descriptor's stat.
Result<UniqueFd> OpenRegularFile(const std::string& path, PathLinks links = PathLinks::kNone,
                                 struct stat* st = nullptr);
// The same for the entry `name` (one component, no '/') of an open folder.
Result<UniqueFd> OpenRegularFileAt(int folder, const std::string& name, struct stat* st = nullptr);

// Opens a folder to walk it: O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC.
Result<UniqueFd> OpenFolder(const std::string& path, PathLinks links = PathLinks::kNone);
Result<UniqueFd> OpenFolderAt(int folder, const std::string& name);

// Whether the descriptor is still the file (device and inode) that another
// record named: a file swapped after it was recorded is told apart.
bool SameFile(int fd, dev_t dev, ino_t ino);

struct FolderEntry {
  std::string name;
  unsigned char type;  // DT_REG, DT_DIR, DT_LNK ... as listed; DT_UNKNOWN when the file system says nothing
};
// The entries of an open folder but "." and "..", at most `limit` of them
// (an error past that, so an outside folder cannot grow the list without
// bound). The listed type is a hint only: open each entry with the *At
// calls above, which check the type on the descriptor.
Result<std::vector<FolderEntry>> ListFolder(int folder, size_t limit);

// Reads the rest of the file from the descriptor, at most `limit` bytes (an
// error "read <what>: larger than <limit> bytes" past that).
Result<std::string> ReadAllFd(int fd, size_t limit, const std::string& what);

}  // namespace qv
