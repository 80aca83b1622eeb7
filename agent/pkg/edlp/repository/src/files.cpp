/*
 * Opens, reads and copies files at given paths, and manages the temporary files and folders that
 * hold copies. Both readers go through OpenRegular, which checks the open descriptor rather than
 * the path, and then count bytes as they arrive because the file may still be growing. A temporary
 * object is the sole owner of its path: a move hands the path over and destruction deletes what it
 * names, so error returns need no cleanup of their own for it. Raw descriptors have no such owner
 * and must be closed on every way out.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "qv/agent/log/logger.h"

namespace qv::agent::edlp::repository {
namespace {

// O_NONBLOCK keeps a FIFO planted at the path from stalling the open; the
// regular-file check refuses it right after.
Result<int> OpenRegular(const std::string& path, uint64_t max, uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, errno);
  // fstat asks about the descriptor, so type and size belong to the file that will be read, even
  // if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return PathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > max) {
    ::close(fd);
    return Error("open " + path + ": file larger than " + std::to_string(max) + " bytes");
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// write may take fewer bytes than offered, so each round drops the accepted part: of 10 bytes with
// 4 taken, 6 go to the next call.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Result<std::string> ReadPrivateFile(const std::string& path, size_t max) {
  uint64_t size = 0;
  auto fd = OpenRegular(path, max, size);
  if (!fd.ok()) return fd.error();
  std::string out;
  // OpenRegular has already refused sizes above max, which bounds this reservation. The size is
  // just a hint; the loop reads to end of file.
  out.reserve(static_cast<size_t>(size));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(*fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Exactly max bytes pass. With max 10000 and full reads, a file grown to 20000 is refused at
    // 16384, after the second read.
    if (out.size() > max) {  // grew after the size check
      ::close(*fd);
      return Error("read " + path + ": file larger than " + std::to_string(max) + " bytes");
    }
  }
  ::close(*fd);
  return out;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file owned so far must go before path_ is overwritten, or nothing would remember to
    // delete it.
    Remove();
    path_ = std::move(other.path_);
    // A moved-from string has unspecified content; clearing it keeps the other object's destructor
    // from unlinking the file now owned here.
    other.path_.clear();
  }
  return *this;
}

void TempFile::Remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view tag, int& fd) {
  std::string tmpl = dir + "/" + std::string(tag) + "-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return PathError("mkstemp", tmpl, errno);
  TempFile f;
  // mkostemp has replaced the X's in place, so tmpl now holds the real name.
  f.path_ = tmpl;
  return f;
}

Result<TempFile> TempFile::WithData(const std::string& dir, std::string_view tag, std::string_view data) {
  int fd = -1;
  auto f = Create(dir, tag, fd);
  if (!f.ok()) return f.error();
  Error err = WriteAll(fd, data, f->path());
  // close runs even after a failed write, and the earlier error wins over one from close.
  if (::close(fd) != 0 && err.ok()) err = PathError("close", f->path(), errno);
  if (!err.ok()) return err;
  return std::move(*f);
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempFolder::Remove() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal without throwing, which matters because the
  // destructor calls this.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // nothing to do about a failure but leave it
  path_.clear();
}

Result<TempFolder> TempFolder::Create(const std::string& dir, std::string_view tag) {
  std::string tmpl = dir + "/" + std::string(tag) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return PathError("mkdtemp", tmpl, errno);
  TempFolder f;
  f.path_ = tmpl;
  return f;
}

Result<PrivateCopy> BackupDBFile(const std::string& dir, const std::string& source, uint64_t max) {
  const auto& log = log::DlpLogger();
  uint64_t size = 0;
  auto in = OpenRegular(source, max, size);
  if (!in.ok()) {
    log.Warn("failed to open db file: " + source + ", err: " + in.error().Text());
    return in.error();
  }
  PrivateCopy copy;
  auto folder = TempFolder::Create(dir, "wcdb");
  // Stays -1 when the folder could not be made, so the one check below covers both failures.
  int out_fd = -1;
  if (folder.ok()) {
    copy.folder = std::move(*folder);
    copy.path = copy.folder.path() + "/wc.db";
    out_fd = ::open(copy.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (out_fd < 0) {
    Error err = folder.ok() ? PathError("open", copy.path, errno) : folder.error();
    ::close(*in);
    log.Warn("failed to open out db file: " + dir + ", err: " + err.Text());
    return err;
  }
  Error err;
  uint64_t copied = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // Checked before the write, so the copy never holds more than max bytes.
    if (copied > max) {
      err = Error("read " + source + ": file larger than " + std::to_string(max) + " bytes");
      break;
    }
    err = WriteAll(out_fd, std::string_view(buf, static_cast<size_t>(n)), copy.path);
    if (!err.ok()) break;
  }
  ::close(*in);
  // No fsync: the copy is read back at once through the page cache and
  // removed afterwards; flushing it to disk would only cost time.
  if (::close(out_fd) != 0 && err.ok()) err = PathError("close", copy.path, errno);
  if (!err.ok()) {
    log.Warn("failed to copy db file to tmpdir");
    // Returning destroys copy, and its folder takes the partial database along.
    return err;
  }
  return copy;
}

}  // namespace qv::agent::edlp::repository
