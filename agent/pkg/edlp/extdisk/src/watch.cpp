#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "qv/agent/edlp/extdisk/extdisk.h"
#include "qv/agent/helper/go.h"
#include "qv/agent/log/logger.h"
#include "qv/defer.h"
#include "qv/task_group.h"

namespace qv::agent::edlp::extdisk {

namespace {

const log::Logger& Lg() { return log::DlpLogger(); }

// Every wait re-checks the context at least this often.
constexpr int kPollMs = 100;

// Waits for input on fd; false on error.
bool WaitReadable(int fd, int timeout_ms) {
  struct pollfd p {fd, POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms);
  return n >= 0 || errno == EINTR;
}

// The directory a file handle names, as a path.
std::string HandlePath(int mount_fd, struct file_handle* fh) {
  int fd = ::open_by_handle_at(mount_fd, fh, O_PATH | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void ExternalDiskWatcher(const Context& ctx, EveQueue& mounts, const Options& opts) {
  const std::string dir = VolumesDir(opts);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    Lg().WithError(ErrnoError("inotify", errno)).Error("failed to watch /Volumes");
    return;
  }
  Defer close_fd([fd] { ::close(fd); });
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
    Lg().WithError(ErrnoError("watch " + dir, errno)).Error("failed to watch /Volumes");
    return;
  }
  Lg().Debug("start watching /Volumes");
  if (opts.on_watching) opts.on_watching("/Volumes");
  // The delayed checks end with the watcher.
  Context checks_ctx = ctx.Child();
  TaskGroup checks(helper::LogTaskFailure);
  Defer stop([&] {
    checks_ctx.Cancel();
    checks.Close();
    Lg().Debug("stop watching /Volumes");
  });
  alignas(struct inotify_event) char buf[16384];
  while (!ctx.Cancelled()) {
    if (!WaitReadable(fd, kPollMs)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      Lg().WithError(ErrnoError("read inotify", errno)).Error("failed to watch /Volumes");
      return;
    }
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      if ((e->mask & IN_Q_OVERFLOW) != 0) Lg().Warn("volume notices were lost");
      if ((e->mask & IN_ISDIR) == 0 || e->len == 0) continue;
      std::string mac = "/Volumes/" + std::string(e->name);
      if ((e->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        std::string real = RealPath(mac, opts);
        checks.Go("usb mount check", [&mounts, &opts, checks_ctx, mac, real] {
          if (opts.clock->Sleep(opts.mount_check_delay, checks_ctx)) return;
          if (IsMainDisk(real, opts)) return;
          (void)mounts.Put({kVolumeMounted, mac}, checks_ctx);
        });
      }
      if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
        if (!mounts.Put({kVolumeUnmounted, mac}, ctx)) return;
      }
    }
  }
}

void ExternalDiskMonitor(const Context& ctx, const std::string& volume, EveQueue& copies, const Options& opts) {
  const std::string real = RealPath(volume, opts);
  int mount_fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mount_fd < 0) {
    Lg().WithError(ErrnoError("open " + real, errno)).Error("failed to watch volume");
    return;
  }
  Defer close_mount([mount_fd] { ::close(mount_fd); });
  int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                           O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) {
    Lg().WithError(ErrnoError("fanotify", errno)).Error("failed to watch volume");
    return;
  }
  Defer close_fd([fd] { ::close(fd); });
  if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CLOSE_WRITE | FAN_MOVED_TO, AT_FDCWD,
                      real.c_str()) != 0) {
    Lg().WithError(ErrnoError("mark " + real, errno)).Error("failed to watch volume");
    return;
  }
  // Handles resolve to canonical paths: compare against the canonical volume.
  std::error_code ec;
  const std::string canon = std::filesystem::canonical(real, ec).string();
  if (ec) {
    Lg().WithError(Error(ec.message())).Error("failed to watch volume");
    return;
  }
  Lg().Debug("start watching " + volume);
  if (opts.on_watching) opts.on_watching(volume);
  Defer stopped([&] { Lg().Debug("stop watching " + volume); });

  // Paths seen in this batch, first-seen order.
  std::vector<std::string> batch;
  std::chrono::steady_clock::time_point batch_start;
  auto flush = [&]() -> bool {
    for (const auto& p : batch) {
      struct stat st {};
      // Gone again (a temporary name renamed away) or not a plain file.
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!copies.Put({kFileCreated, volume + p.substr(canon.size())}, ctx)) return false;
    }
    batch.clear();
    return true;
  };
  alignas(struct fanotify_event_metadata) char buf[16384];
  while (!ctx.Cancelled()) {
    int wait = kPollMs;
    if (!batch.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(batch_start + opts.volume_latency -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (!flush()) return;
        continue;
      }
      wait = static_cast<int>(std::min<int64_t>(left.count(), kPollMs));
    }
    if (!WaitReadable(fd, wait)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      Lg().WithError(ErrnoError("read fanotify", errno)).Error("failed to watch volume");
      return;
    }
    auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buf);
    for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
      if (m->vers != FANOTIFY_METADATA_VERSION) return;
      if ((m->mask & FAN_Q_OVERFLOW) != 0) Lg().Warn("copy notices of " + volume + " were lost");
      if (m->fd >= 0) ::close(m->fd);
      if ((m->mask & FAN_ONDIR) != 0) continue;
      const char* end = reinterpret_cast<const char*>(m) + m->event_len;
      for (const char* p = reinterpret_cast<const char*>(m) + m->metadata_len; p + sizeof(fanotify_event_info_header) <= end;) {
        auto* hdr = reinterpret_cast<const struct fanotify_event_info_header*>(p);
        if (hdr->len == 0 || p + hdr->len > end) break;
        if (hdr->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
          auto* fid = reinterpret_cast<const struct fanotify_event_info_fid*>(p);
          auto* fh = reinterpret_cast<struct file_handle*>(const_cast<unsigned char*>(fid->handle));
          const char* name = reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes;
          std::string dir = name < end ? HandlePath(mount_fd, fh) : "";
          std::string file(name, strnlen(name, static_cast<size_t>(end - name)));
          std::string path = dir + "/" + file;
          // A file-system mark sees the whole file system: keep this volume's.
          if (!dir.empty() && file != "." && path.rfind(canon + "/", 0) == 0) {
            if (batch.empty()) batch_start = std::chrono::steady_clock::now();
            if (std::find(batch.begin(), batch.end(), path) == batch.end()) batch.push_back(path);
          }
        }
        p += hdr->len;
      }
    }
  }
}

}  // namespace qv::agent::edlp::extdisk
