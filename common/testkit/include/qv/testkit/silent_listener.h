// A listening TCP socket on 127.0.0.1 at a port the kernel picks. It never
// accepts: the kernel completes each connection, and a client then waits for
// an answer that never comes (a server that hangs); tests that accept read
// the descriptor themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::testkit {

// A socket of `type` bound to 127.0.0.1 at a port the kernel picks, and that
// port; -1 and 0 when it cannot be made.
inline int BindLoopback(int type, int& port) {
  port = 0;
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)) {
    ::close(fd);
    return -1;
  }
  if (fd >= 0) port = ntohs(sa.sin_port);
  return fd;
}

struct SilentListener {
  int fd = -1;
  int port = 0;     // 0 when the socket could not be made
  bool ok = false;  // bound and listening
  SilentListener() {
    fd = BindLoopback(SOCK_STREAM, port);
    ok = fd >= 0 && ::listen(fd, 4) == 0;
    if (!ok) port = 0;
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // True once a client has connected; the limit is only a safety net.
  bool WaitForClient(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
};

// A name server on 127.0.0.1 (UDP, a port the kernel picks) that reads every
// query and answers none: a resolver that never answers.
struct SilentNameServer {
  int fd = -1;
  int port = 0;  // 0 when the socket could not be made
  std::atomic<int> queries{0};
  SilentNameServer() {
    fd = BindLoopback(SOCK_DGRAM, port);
    if (fd < 0) return;
    reader_ = std::thread([this] {
      char buf[1500];
      pollfd p{fd, POLLIN, 0};
      while (!stop_ && ::poll(&p, 1, 20) >= 0) {
        if ((p.revents & POLLIN) && ::recv(fd, buf, sizeof buf, 0) > 0) ++queries;
      }
    });
  }
  ~SilentNameServer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd >= 0) ::close(fd);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace qv::testkit
