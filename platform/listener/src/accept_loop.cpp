#include "qv/listener/accept_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv::listener {
namespace {

// A descriptor held in reserve for when the table is full.
class SpareDescriptor {
 public:
  SpareDescriptor() { Take(); }
  ~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Gives the spare up to accept one waiting connection and close it.
  void ShedOne(int listenFd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) ::close(conn);
    Take();
  }

 private:
  void Take() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  int fd_ = -1;
};

}  // namespace

namespace {

// What accept reports about one waiting connection, not about the listener:
// a connection gone before it was taken, or a network error pending on it.
bool AcceptMayRetry(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused this one
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

Error AcceptLoop::Run() const {
  SpareDescriptor spare;
  std::chrono::milliseconds rest{0};
  bool resting = false;
  for (;;) {
    // While resting, only the wake descriptor ends the wait early.
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    if (::poll(fds, resting ? 1 : 2, resting ? static_cast<int>(rest.count()) : -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (fds[0].revents) return {};
    resting = false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int conn = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (rest.count() == 0 && pausing) pausing(ErrnoError("accept", err));
        if (err == EMFILE || err == ENFILE) spare.ShedOne(listenFd);
        rest = std::clamp(rest * 2, backoff.first, backoff.max);
        resting = true;
        continue;
      }
      if (AcceptMayRetry(err)) continue;  // the next one
      // The listener itself is broken (shut down, closed, not a listener):
      // polling it again would spin without ever serving.
      return ErrnoError("accept", err);
    }
    rest = std::chrono::milliseconds(0);
    admit(conn, peer);
  }
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::Wake() const {
  uint64_t one = 1;
  // Only a full counter refuses, and a full counter is readable already.
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace qv::listener
