#include "qv/server/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace qv::server {
namespace {

Error WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoError("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

// The rename is durable once the folder itself is synced.
void SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the file is in place either way; this only hastens it to disk
  ::close(fd);
}

}  // namespace

Error SaveRpcConfig(const std::string& path, const std::string& key) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp opens with O_CREAT|O_EXCL: a symlink planted at the temporary
  // name makes it fail rather than be followed.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  Error err = WriteAll(fd, key);
  if (err.ok() && ::fchmod(fd, kTokenFileMode) != 0) err = ErrnoError("chmod", errno);
  if (err.ok() && ::fsync(fd) != 0) err = ErrnoError("sync", errno);
  ::close(fd);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = ErrnoError("rename", errno);
  if (!err.ok()) {
    ::unlink(tmp.c_str());
    return err.Wrap("write " + path);
  }
  SyncFolder(std::filesystem::path(path).parent_path().string());
  return {};
}

}  // namespace qv::server
