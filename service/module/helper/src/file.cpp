#include "qv/helper/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "qv/helper/base.h"

namespace qv::helper {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> SetAside(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string base = path + ".unreadable-" + stamp;
  std::string aside = base;
  for (int i = 1; ::access(aside.c_str(), F_OK) == 0; i++) aside = base + "-" + std::to_string(i);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    int err = errno;
    return Error("rename " + path + " " + aside + ": " + ErrnoText(err), err);
  }
  return aside;
}

}  // namespace qv::helper
