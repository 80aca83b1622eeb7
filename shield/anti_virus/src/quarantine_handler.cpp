#include "anti_virus/quarantine_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "qs_config/settings.h"

namespace anti_virus {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

qv::Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return qv::ErrnoError("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The quarantine folder exists and is private to the service.
qv::Error PrepareFolder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return qv::ErrnoError("create " + dir.string(), errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return qv::ErrnoError("stat " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return qv::Error::New(dir.string() + " is not a folder");
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return qv::ErrnoError("chmod " + dir.string(), errno);
  }
  return {};
}

}  // namespace

std::string CurrentQuarantineKey() {
  auto key = qs_config::CurrentSettings().quarantine_key;
  return key.empty() ? std::string(kDefaultQuarantineKey) : key;
}

bool IsValidQuarantineUuid(std::string_view uuid) {
  return !uuid.empty() && uuid != "." && uuid != ".." && uuid.find('/') == std::string_view::npos &&
         uuid.find('\0') == std::string_view::npos;
}

void QuarantineHandler::XorBlock(char* data, size_t n, std::string_view key) {
  const size_t k = key.size();
  if (k == 0) return;
  for (size_t off = 0; off < n; off += k) {
    size_t m = std::min(k, n - off);
    for (size_t j = 0; j < m; ++j) data[off + j] = static_cast<char>(data[off + j] ^ key[j]);
  }
}

qv::Error QuarantineHandler::FileXor(const std::filesystem::path& src, const std::filesystem::path& dst,
                                     std::string_view key, Target target) {
  if (key.empty()) return qv::Error::New("empty quarantine key");
  Fd in;
  // Non-blocking only so a FIFO cannot hang the open; regular files ignore it.
  in.fd = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in.fd < 0) return qv::ErrnoError("open " + src.string(), errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return qv::Error::New(src.string() + " is not a regular file");
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (target == Target::kCreateNew ? O_EXCL : O_TRUNC);
  mode_t mode = target == Target::kCreateNew ? 0644 : 0600;
  Fd out;
  out.fd = ::open(dst.c_str(), flags, mode);
  if (out.fd < 0) return qv::ErrnoError("open " + dst.string(), errno);
  auto fail = [&](qv::Error err) {
    ::unlink(dst.c_str());  // ours: created or truncated above
    return err;
  };
  if (target == Target::kReplace && ::fchmod(out.fd, 0600) != 0) return fail(qv::ErrnoError("chmod", errno));
  std::vector<char> buf(kQuarantineBlockSize);
  for (;;) {
    // Fill a whole block (short reads happen), so the key restarts exactly
    // every 4 MiB of the file.
    size_t n = 0;
    while (n < buf.size()) {
      ssize_t r = ::read(in.fd, buf.data() + n, buf.size() - n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(qv::ErrnoError("read " + src.string(), errno));
      }
      if (r == 0) break;
      n += static_cast<size_t>(r);
    }
    if (n == 0) break;
    XorBlock(buf.data(), n, key);
    auto err = WriteAll(out.fd, buf.data(), n);
    if (!err.ok()) return fail(err.Wrap(dst.string()));
    if (n < buf.size()) break;
  }
  if (::fsync(out.fd) != 0) return fail(qv::ErrnoError("sync " + dst.string(), errno));
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(qv::ErrnoError("close " + dst.string(), errno));
  return {};
}

Status QuarantineHandler::QuarantineFile(std::string_view uuid, const std::filesystem::path& origin) {
  if (!IsValidQuarantineUuid(uuid)) return Status::Fail(Status::kFailed, "invalid quarantine uuid");
  auto err = PrepareFolder(dir_);
  if (!err.ok()) return Status::Fail(Status::kFailed, "failed to prepare quarantine folder: " + err.Text());
  auto entry = dir_ / std::string(uuid);
  err = FileXor(origin, entry, key_, Target::kReplace);
  if (!err.ok()) return Status::Fail(Status::kFailed, "failed to quarantine file: " + err.Text());
  if (::unlink(origin.c_str()) != 0) {
    int e = errno;
    ::unlink(entry.c_str());  // the file stays where it was; no second copy
    return Status::Fail(Status::kFailed, "failed to remove quarantined file: " + qv::ErrnoText(e));
  }
  return Status::Ok();
}

Status QuarantineHandler::RecoverFile(std::string_view uuid, const std::filesystem::path& origin) {
  if (!IsValidQuarantineUuid(uuid)) return Status::Fail(Status::kFailed, "invalid quarantine uuid");
  auto entry = dir_ / std::string(uuid);
  auto err = FileXor(entry, origin, key_, Target::kCreateNew);
  if (!err.ok()) return Status::Fail(Status::kFailed, "failed to recover file: " + err.Text());
  if (::unlink(entry.c_str()) != 0) {
    int e = errno;
    ::unlink(origin.c_str());  // the entry stays in the store; no second copy
    return Status::Fail(Status::kFailed, "failed to remove quarantine entry: " + qv::ErrnoText(e));
  }
  return Status::Ok();
}

}  // namespace anti_virus
