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

#include "qv/file.h"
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
  // The dynamic store does not outlive a restart on macOS: no folder sync.
  Error err = WriteFileAtomic(path, store.dump(1), 0644, SyncFolder::kNo);
  return err.ok() ? err : err.Wrap("dynamic store save");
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
