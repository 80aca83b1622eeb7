#include "qv/wifi/hidden_password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qv/file.h"
#include "qv/helper/cipher.h"
#include "qv/paths.h"
#include "qv/wifi/wired_profile.h"

namespace qv::wifi {

std::string HiddenPasswordKeyPath() { return SystemPath("/usr/local/etc/quorvane/wifi_password.key"); }

Result<std::string> LoadHiddenPasswordKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int e = errno;
  std::string text;
  if (rc == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (rc != 0) return ErrnoError("stat " + path, e);
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  if (st.st_uid != 0) return Error(path + " is not owned by root");
  if (st.st_mode & 077) return Error(path + " is open to group or others");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() != 32) return Error(path + " does not hold a 32-character key");
  return text;
}

Result<std::string> RevealPassword(const std::string& hex, const std::string& key) {
  if (key.empty()) return Error("no key for hidden passwords");
  auto plain = helper::AesDecryptHex(hex, key);
  if (!plain.ok()) return plain.error();
  // XmlEscape replaces exactly what XML cannot hold: control characters and
  // broken UTF-8. Tab, line feed and carriage return are escaped but still
  // have no place in a password.
  std::string escaped = XmlEscape(*plain);
  if (escaped.find("\uFFFD") != std::string::npos && plain->find("\uFFFD") == std::string::npos)
    return Error("hidden password is not text");
  for (char c : *plain)
    if (c == '\t' || c == '\n' || c == '\r') return Error("hidden password is not text");
  return std::move(*plain);
}

}  // namespace qv::wifi
