#include "qv/console/console.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "qv/paths.h"

namespace qv::console {

Result<std::string> Owner() {
  const std::string console = SystemPath("/dev/console");
  struct stat st {};
  if (::stat(console.c_str(), &st) != 0) return ErrnoError("stat " + console, errno);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return Error("console owner " + std::to_string(st.st_uid) + " has no account name");
  return std::string(found->pw_name);
}

}  // namespace qv::console
