#include "qv/agent/pidfile/pidfile.h"
#include "qv/file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "qv/text.h"

namespace qv::agent::pidfile {

const Error& ErrProcessRunning() {
  static const Error e("process is running");
  return e;
}
const Error& ErrFileStale() {
  static const Error e("pidfile exists but process is not running");
  return e;
}
const Error& ErrFileInvalid() {
  static const Error e("pidfile has invalid contents");
  return e;
}

Result<pid_t> PidFromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoError("open " + path, errno);
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int err = errno;
  ::close(fd);
  if (n < 0) return ErrnoError("read " + path, err);
  std::string_view s = Trim(std::string_view(buf, static_cast<size_t>(n)));
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return ErrFileInvalid();
  return pid;
}

bool PidIsRunning(pid_t pid) {
  if (pid <= 0) return false;  // kill(0 or negative) would signal a group
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

Error WriteControl(const std::string& path, pid_t pid, bool overwrite) {
  auto old = PidFromFile(path);
  const bool absent = !old.ok() && old.error().Code() == ENOENT;
  const bool invalid = !old.ok() && old.error().Is(ErrFileInvalid());
  if (!old.ok() && !absent && !invalid) return old.error();
  if (!absent) {
    if (old.ok() && PidIsRunning(*old)) return ErrProcessRunning();
    if (!overwrite) return ErrFileStale();
  }
  return Write(path, pid);
}

Error Write(const std::string& path, pid_t pid) {
  // A pid file is rewritten at every viewer start: no folder sync needed.
  return WriteFileAtomic(path, std::to_string(pid) + "\n", 0644, SyncFolder::kNo);
}

}  // namespace qv::agent::pidfile
