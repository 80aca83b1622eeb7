#include "qv/dynstore/dynstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv/paths.h"

namespace qv::dynstore {
namespace {

// Holds the store's lock file exclusively for its lifetime.
class StoreLock {
 public:
  explicit StoreLock(const std::string& store) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(store).parent_path(), ec);
    fd_ = ::open((store + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) err_ = errno;
    if (fd_ < 0) err_ = errno;
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int err() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

nlohmann::json Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

Error WriteAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return ErrnoError("dynamic store temp", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return ErrnoError("dynamic store write", err);
    }
    off += static_cast<size_t>(n);
  }
  int err = ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return ErrnoError("dynamic store save", err);
  }
  return Error();
}

}  // namespace

std::string StorePath() {
  const char* env = std::getenv("QUORVANE_SCUTIL_STORE");
  if (env && *env) return env;
  return JoinRoot(ToolRoot(), "/.scutil/store.json");
}

Error SetValue(const std::string& key, const nlohmann::json& value) {
  std::string path = StorePath();
  StoreLock lock(path);
  if (lock.err() != 0) return ErrnoError("dynamic store lock", lock.err());
  nlohmann::json store = Load(path);
  store[key] = value;
  return WriteAtomic(path, store.dump(1));
}

Result<nlohmann::json> GetValue(const std::string& key) {
  std::string path = StorePath();
  StoreLock lock(path);
  if (lock.err() != 0) return ErrnoError("dynamic store lock", lock.err());
  nlohmann::json store = Load(path);
  auto it = store.find(key);
  return it == store.end() ? nlohmann::json() : *it;
}

}  // namespace qv::dynstore
