#include "qv/helper/path_exists.h"

#include <sys/stat.h>

#include <cerrno>

namespace qv::helper {

Result<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  return ErrnoError("stat " + path, err);
}

}  // namespace qv::helper
