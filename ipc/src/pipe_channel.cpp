#include "pipe_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace qv::ipc {
namespace {

void CloseAll(std::initializer_list<int> fds, const std::vector<int>& more) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  for (int fd : more)
    if (fd >= 0) ::close(fd);
}

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ErrnoError("fcntl", errno);
  return Error();
}

}  // namespace

const Error& ErrInterrupted() {
  static const Error err("interrupted");
  return err;
}

Result<std::unique_ptr<PipeChannel>> PipeChannel::New(int reader, int writer, std::vector<int> remoter) {
  Error err = SetNonBlocking(reader);
  if (err.ok()) err = SetNonBlocking(writer);
  int wake = err.ok() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (err.ok() && wake < 0) err = ErrnoError("eventfd", errno);
  if (!err.ok()) {
    CloseAll({reader, writer}, remoter);
    return err;
  }
  return std::unique_ptr<PipeChannel>(new PipeChannel(reader, writer, std::move(remoter), wake));
}

PipeChannel::PipeChannel(int reader, int writer, std::vector<int> remoter, int wake)
    : reader_(reader), writer_(writer), remoter_(std::move(remoter)), wake_(wake) {}

PipeChannel::~PipeChannel() {
  (void)Close();  // always succeeds
  ::close(wake_);
}

Error PipeChannel::Close() {
  if (closed_.exchange(true)) return Error();
  // Errors of close are ignored: the descriptors are gone either way.
  CloseAll({reader_, writer_}, remoter_);
  return Error();
}

void PipeChannel::Interrupt() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);  // a full counter is still readable
}

Error PipeChannel::WaitReady(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("poll", errno);
    if (fds[1].revents) return ErrInterrupted();
    if (fds[0].revents & POLLNVAL) return Error("file already closed");
    return Error();  // ready, hung up or failed: the call itself tells which
  }
}

Result<size_t> PipeChannel::PlatformRead(uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(reader_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ErrnoError("read pipe", errno);
    if (Error e = WaitReady(reader_, POLLIN); !e.ok()) return e;
  }
}

Result<size_t> PipeChannel::PlatformWrite(const uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t put = ::write(writer_, buf, n);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ErrnoError("write pipe", errno);
    if (Error e = WaitReady(writer_, POLLOUT); !e.ok()) return e;
  }
}

Result<size_t> PipeChannel::TryWrite(const uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t put = ::write(writer_, buf, n);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return ErrnoError("write pipe", errno);
  }
}

}  // namespace qv::ipc
