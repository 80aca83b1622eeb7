#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "qv/service/logger.h"

namespace qv::logger {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kNewFileMode = 0644;

// "2026-12-17T10-11-12.123": the UTC time in a backup's name.
std::string BackupTime() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::gmtime_r(&tv.tv_sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, tv.tv_usec / 1000);
}

// True when `stamp` has the exact shape BackupTime writes.
bool IsBackupTime(std::string_view stamp) {
  static constexpr std::string_view kShape = "0000-00-00T00-00-00.000";
  if (stamp.size() != kShape.size()) return false;
  for (size_t i = 0; i < stamp.size(); i++) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kShape[i] == '0' ? !digit : stamp[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

RotatingWriter::RotatingWriter(Options opts) : opts_(std::move(opts)) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::BackupPrefix() const {
  return fs::path(opts_.path).stem().string() + "-";
}

Error RotatingWriter::Open() {
  std::lock_guard lock(mu_);
  return fd_ >= 0 ? Error() : OpenExistingOrNew(0);
}

Error RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    Error err = OpenExistingOrNew(data.size());
    if (!err.ok()) return err;
  }
  if (size_ > 0 && size_ + data.size() > opts_.max_size) {
    Error err = RotateLocked();
    if (!err.ok()) return err;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", opts_.path, errno);
    }
    size_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

Error RotatingWriter::OpenExistingOrNew(size_t incoming) {
  struct stat st {};
  if (::lstat(opts_.path.c_str(), &st) != 0) return OpenNew();
  if (!S_ISREG(st.st_mode)) return PathError("open", opts_.path, ELOOP);
  if (static_cast<uint64_t>(st.st_size) + incoming >= opts_.max_size) return RotateLocked();
  return OpenAppend();
}

// Opens the path for appending, creating it when missing; never through a
// symlink.
Error RotatingWriter::OpenAppend() {
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return PathError("open", opts_.path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return PathError("open", opts_.path, EINVAL);
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return Error();
}

Error RotatingWriter::OpenNew() {
  std::error_code ec;
  fs::create_directories(fs::path(opts_.path).parent_path(), ec);
  mode_t mode = kNewFileMode;
  struct stat st {};
  if (::lstat(opts_.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return PathError("rotate", opts_.path, EINVAL);
    mode = st.st_mode & 07777;
    // Two rotations in one millisecond would give one name; never let the
    // second overwrite the first backup.
    std::string backup;
    for (int i = 0; i < 100; i++) {
      backup = fs::path(opts_.path).replace_filename(BackupPrefix() + BackupTime() + ".log").string();
      if (::access(backup.c_str(), F_OK) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) return PathError("rename", opts_.path, errno);
  }
  Error err = OpenAppend();
  if (!err.ok()) return err;
  // Exact permission whatever the umask, unless another writer made the
  // file meanwhile: then it stays as they made it.
  if (size_ == 0) ::fchmod(fd_, mode);
  return Error();
}

Error RotatingWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  Error err = OpenNew();
  RemoveOldBackups();
  return err;
}

void RotatingWriter::RemoveOldBackups() {
  std::string prefix = BackupPrefix();
  std::vector<std::pair<std::string, fs::path>> backups;  // (time, path)
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(opts_.path).parent_path(), ec)) {
    std::string name = e.path().filename().string();
    // Only our own backups: never a symlink, whatever it points at.
    if (e.is_symlink(ec) || !e.is_regular_file(ec) || !name.starts_with(prefix) || !name.ends_with(".log")) continue;
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (IsBackupTime(stamp)) backups.emplace_back(stamp, e.path());
  }
  if (backups.size() <= static_cast<size_t>(opts_.max_backups)) return;
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = static_cast<size_t>(opts_.max_backups); i < backups.size(); i++) fs::remove(backups[i].second, ec);
}

}  // namespace qv::logger
