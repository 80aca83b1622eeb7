#include "edlp/snapshot.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qv/error.h"

namespace edlp {
namespace {

constexpr int kCopied = 0, kReadFailed = 1, kTooLarge = 2;

// The child's whole work: only system calls, as after fork in a threaded
// process nothing else is safe. Every other descriptor of the shield is
// closed first, so a child stuck for hours holds none of its sockets.
[[noreturn]] void CopyInChild(int src, int dst, uint64_t max_bytes) {
  if (::dup2(src, 0) < 0 || ::dup2(dst, 1) < 0) ::_exit(kReadFailed);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  uint64_t total = 0;
  off_t at = 0;
  for (;;) {
    ssize_t n = ::sendfile(1, 0, &at, 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ::_exit(kReadFailed);
    if (n == 0) ::_exit(kCopied);
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) ::_exit(kTooLarge);
  }
}

off_t SizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

}  // namespace

bool MayHang(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case 0x65735546:  // fuse
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
    case 0x01021997:  // 9p
    case 0x00C36400:  // ceph
    case 0x6B414653:  // kafs
      return true;
    default:
      return false;
  }
}

StuckCopies::~StuckCopies() {
  // One still stuck is left to whoever reaps after this process.
  (void)Reap();
}

void StuckCopies::Add(pid_t pid) {
  qv::MutexLock lock(mu_);
  pids_.push_back(pid);
}

size_t StuckCopies::Reap() {
  qv::MutexLock lock(mu_);
  for (size_t i = pids_.size(); i-- > 0;) {
    if (::waitpid(pids_[i], nullptr, WNOHANG) == pids_[i]) pids_.erase(pids_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return pids_.size();
}

Snapshot CopyToMemory(int fd, const SnapshotLimits& limits, StuckCopies& stuck) {
  if (stuck.Reap() >= limits.max_stuck) return {-1, "refused: too many reads are stuck on network file systems"};
  int mem = ::memfd_create("document", MFD_CLOEXEC);
  if (mem < 0) return {-1, "cannot copy the file: " + qv::ErrnoText(errno)};
  pid_t pid = ::fork();
  if (pid == 0) CopyInChild(fd, mem, limits.max_bytes);
  if (pid < 0) {
    int err = errno;
    ::close(mem);
    return {-1, "cannot copy the file: " + qv::ErrnoText(err)};
  }
  // Wakes when the child ends; without it, the loop looks every tick.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Progress is the copy's size; a copy that stops growing for the stall
  // limit is given up.
  off_t seen = 0;
  auto last = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, 100);  // woken early or not, the checks below hold
    } else {
      ::usleep(100'000);
    }
    const auto now = std::chrono::steady_clock::now();
    if (off_t size = SizeOf(mem); size != seen) {
      seen = size;
      last = now;
    } else if (now - last >= limits.stall) {
      ::kill(pid, SIGKILL);  // it ends when the file system lets it go
      stuck.Add(pid);
      if (pidfd >= 0) ::close(pidfd);
      ::close(mem);
      return {-1, "refused: the file system stopped answering"};
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kReadFailed;
  if (code == kCopied) return {mem, ""};
  ::close(mem);
  return {-1, code == kTooLarge ? "refused: the file is too large to copy from a network file system"
                                : "cannot read the file"};
}

}  // namespace edlp
