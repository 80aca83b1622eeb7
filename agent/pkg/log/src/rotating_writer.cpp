/*
 * Appends log data to one file and moves that file aside before a write would take it past the
 * size limit. Write opens the file on first use and calls Rotate when needed; Rotate closes,
 * renames, reopens and then prunes old backups. fd_ and size_ describe the open file, and fd_ is
 * -1 whenever none is open.
 */
#include "qv/agent/log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

namespace qv::agent::log {

namespace fs = std::filesystem;

namespace {
// base and extension of the file name: "zv" and ".log".
std::pair<std::string, std::string> SplitName(const std::string& path) {
  fs::path p(path);
  return {(p.parent_path() / p.stem()).string(), p.extension().string()};
}
}  // namespace

RotatingWriter::RotatingWriter(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Uses local time with milliseconds. The part between base and extension has a fixed width, which
// Prune relies on to recognise and sort backups.
std::string RotatingWriter::BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  auto [base, ext] = SplitName(path);
  time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  char msbuf[8];
  snprintf(msbuf, sizeof msbuf, ".%03lld", static_cast<long long>(ms));
  return base + "-" + std::string(buf, n) + msbuf + ext;
}

namespace {

// The log folder must be ours: a link or another account's folder could send
// root's writes and renames elsewhere; one others may write (without the
// sticky bit) is made private.
Error CheckLogFolder(const std::string& dir) {
  struct stat st {};
  // lstat looks at the link itself, where stat would report the folder it points to and the next
  // test could not see it.
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoError("stat " + dir, errno);
  if (S_ISLNK(st.st_mode)) return Error(dir + ": a symbolic link, not our log folder");
  if (!S_ISDIR(st.st_mode)) return Error(dir + ": not a folder");
  if (st.st_uid != ::geteuid()) return Error(dir + ": belongs to uid " + std::to_string(st.st_uid));
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + dir, errno);
    // The mask only takes bits away: 0777 becomes 0755 and 0770 becomes 0750. Working through the
    // descriptor keeps the change on the folder that was opened, even if the name is changed
    // meanwhile.
    int rc = ::fchmod(fd, st.st_mode & 0755);
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return ErrnoError("chmod " + dir, err);
  }
  return {};
}

}  // namespace

Error RotatingWriter::Open() {
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  // The error code is not looked at here, since a folder that could not be made fails the lstat in
  // CheckLogFolder.
  fs::create_directories(dir, ec);
  if (!dir.empty()) {
    if (Error err = CheckLogFolder(dir.string()); !err.ok()) return err;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return ErrnoError("open " + path_, errno);
  struct stat st {};
  // Starts from the size on disk, so a file left by an earlier run counts towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return {};
}

Error RotatingWriter::Rotate() {
  if (fd_ >= 0) ::close(fd_);
  // Cleared before the rename, so that if the rename or the reopening fails, the next Write opens
  // the file again instead of using a closed descriptor.
  fd_ = -1;
  std::string backup = BackupName(path_, std::chrono::system_clock::now());
  // ENOENT means the file has already gone; there is nothing to move, and Open creates a new one.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) return ErrnoError("rename " + path_, errno);
  Error err = Open();
  Prune();
  return err;
}

void RotatingWriter::Prune() {
  auto [base, ext] = SplitName(path_);
  std::string prefix = fs::path(base).filename().string() + "-";
  std::vector<fs::path> backups;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(fs::path(path_).parent_path(), ec)) {
    std::string name = de.path().filename().string();
    // 23 is the length of the dated part: 19 characters of date and time plus a dot and three
    // digits. The active file has no such part, so it is never listed.
    if (name.size() == prefix.size() + 23 + ext.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      backups.push_back(de.path());
    }
  }
  // The dated names sort by time; newest first.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  auto cutoff = fs::file_time_type::clock::now() - limits_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    auto mtime = fs::last_write_time(backups[i], ec);
    // With max_backups at 3, indexes 0 to 2 stay unless too old and the rest go. A file whose time
    // cannot be read is not removed for its age.
    if (static_cast<int>(i) >= limits_.max_backups || (!ec && mtime < cutoff)) fs::remove(backups[i], ec);
  }
}

Error RotatingWriter::Write(std::string_view data) {
  // Refused before the file is opened or rotated; whatever passes is sure to fit in an empty file.
  if (data.size() > limits_.max_bytes) {
    return Error("write length " + std::to_string(data.size()) + " exceeds maximum file size " +
                 std::to_string(limits_.max_bytes));
  }
  if (fd_ < 0) {
    Error err = Open();
    if (!err.ok()) return err;
  }
  // Reaching the limit exactly is allowed: with a limit of 1000, 200 bytes plus 800 stay in one
  // file, while 201 plus 800 rotate first.
  if (size_ + data.size() > limits_.max_bytes) {
    Error err = Rotate();
    if (!err.ok()) return err;
  }
  size_t done = 0;
  // write may take only part of the data or be interrupted by a signal, so the loop carries on
  // from the first byte not yet written.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  size_ += done;
  return {};
}

}  // namespace qv::agent::log
