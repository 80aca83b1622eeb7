/*
 * Replaces a file in one step and reads the start of one. The new content goes to a temporary file
 * beside the target, is given its mode, synced and closed, and only then renamed over the target.
 * The first failure skips the remaining steps and removes the temporary file.
 */
#include "qv/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace qv {
namespace {

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", name, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the new file is in place either way; this only hastens the name to disk
  ::close(fd);
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, SyncFolder sync) {
  std::filesystem::path target(path);
  // Same folder as the target, because rename cannot cross file systems.
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", tmp, errno);
  Error err = WriteAll(fd, data, tmp);
  // mkostemp creates the file with mode 0600; unlike a mode given to open, fchmod is not cut by
  // the umask.
  if (err.ok() && ::fchmod(fd, mode) != 0) err = PathError("chmod", tmp, errno);
  // Must come before the rename, or a crash could leave the new name on incomplete data.
  if (err.ok() && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && err.ok()) err = PathError("close", tmp, errno);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    err = Error("rename " + tmp + " " + path + ": " + ErrnoText(e), e);
  }
  if (!err.ok()) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (sync == SyncFolder::kYes) SyncDir(target.parent_path());
  return Error();
}

std::string ReadFilePrefix(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  if (!in) return out;
  out.resize(limit);
  in.read(out.data(), static_cast<std::streamsize>(limit));
  // Shrinks to what was read; a file that cannot be opened also gives an empty string.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace qv
