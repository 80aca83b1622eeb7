// The accept loop of a listening socket whose connections another server
// (gRPC) then reads: it waits on the listener and on a wake descriptor,
// accepts without blocking, and hands each connection to the caller, which
// checks it and owns it from then on.
//
// When the process runs out of descriptors, the loop gives up a spare one for
// a moment to accept one waiting connection and close it, so that the queue
// moves, and rests (only the wake descriptor can end a rest), the rest
// doubling while descriptors stay exhausted: it neither spins on the same
// waiting connection nor stops serving.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>

#include "qv/error.h"

namespace qv::listener {

struct Backoff {
  std::chrono::milliseconds first{50};   // the first rest once descriptors run out
  std::chrono::milliseconds max{1'000};  // it doubles up to this while they stay out
};

struct AcceptLoop {
  int listenFd = -1;  // non-blocking, listening
  int wakeFd = -1;    // readable: the loop ends
  Backoff backoff;
  // Each accepted connection (non-blocking, close-on-exec) with its peer's
  // address; the callback owns the connection.
  std::function<void(int conn, const sockaddr_storage& peer)> admit;
  // Told once when descriptors run out and the loop starts resting, with why
  // ("accept: too many open files"); optional.
  std::function<void(const Error& why)> pausing;

  // Runs on the calling thread until wakeFd is readable. The error is a
  // failed poll ("poll: ...") or a listener that can no longer accept
  // ("accept: invalid argument" once it is shut down).
  Error Run() const;
};

// What ends an AcceptLoop from another thread: its descriptor (the loop's
// wakeFd) turns readable for good once Wake is called.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int Fd() const { return fd_; }
  void Wake() const;

 private:
  int fd_ = -1;
};

}  // namespace qv::listener
