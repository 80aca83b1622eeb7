// A fanotify permission listener that refuses every open of one folder, the
// way macOS refuses the user's Safari folder to a program without Full Disk
// Access: the open fails with EPERM. Needs CAP_SYS_ADMIN (root).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qv/context.h"
#include "qv/thread.h"

namespace qv::agent::gui {

class DenyOpen {
 public:
  explicit DenyOpen(const std::string& folder) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0) return;
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, folder.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = Thread("deny open", [this] { Loop(); });
  }
  ~DenyOpen() {
    stop_.Cancel();
    thread_.Join();
    if (fd_ >= 0) ::close(fd_);
  }
  DenyOpen(const DenyOpen&) = delete;
  DenyOpen& operator=(const DenyOpen&) = delete;

  bool ok() const { return fd_ >= 0; }

 private:
  void Loop() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.WakeFd(), POLLIN, 0}};
    while (!stop_.Cancelled()) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(ev, n); ev = FAN_EVENT_NEXT(ev, n)) {
        if (ev->fd < 0) continue;
        fanotify_response answer{ev->fd, FAN_DENY};
        (void)!::write(fd_, &answer, sizeof answer);  // an unanswered event is refused when fd_ closes
        ::close(ev->fd);
      }
    }
  }

  int fd_ = -1;
  Context stop_ = Context::Background().Child();
  Thread thread_;
};

}  // namespace qv::agent::gui
