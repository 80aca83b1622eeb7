// The TCP probe: how long a connection to the URL's host and port takes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qv/diagnose/diagnose.h"
#include "qv/gotext.h"

namespace qv::diagnose {

namespace {

// "host:port", an IPv6 address in brackets.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  // The IPv6 host "fd00::1" with port "443" becomes "[fd00::1]:443", so the port's colon stays
  // apart from the address's own.
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// One connection attempt to an address literal before the deadline; the
// error in Go's words ("connect: connection refused", "i/o timeout").
Error Connect(const std::string& ip, int port, std::chrono::steady_clock::time_point deadline) {
  sockaddr_storage sa{};
  socklen_t len;
  if (::inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr) == 1) {
    sa.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr) == 1) {
    sa.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return Error("no suitable address found");
  }
  // Non-blocking, so connect returns at once with EINPROGRESS and the wait below can be held to
  // the deadline.
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  Error err;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) {
      err = ErrnoError("connect", errno);
    } else {
      while (true) {
        // Rounded up: with 0.4 ms left, poll waits 1 ms, where truncation to 0 would report the
        // time-out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = Error("i/o timeout", ETIMEDOUT);
          break;
        }
        // POLLOUT is raised when the attempt ends, refused or established; SO_ERROR then tells
        // which.
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          err = ErrnoError("poll", errno);
          break;
        }
        // Back to the top, where the deadline check is the one place that reports a time-out.
        if (ready == 0) continue;
        int so = 0;
        socklen_t so_len = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &so_len);
        if (so != 0) err = ErrnoError("connect", so);
        break;
      }
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

// Answers with a duration on success and with an error text otherwise. The addresses are tried in
// the resolver's order until one accepts.
std::string Checker::CheckTelnet(const std::string& url) const {
  auto u = ParseURL(url);
  std::string port = u.ok() ? u->port : "";
  if (u.ok() && port.empty()) {
    if (u->scheme == "https") port = "443";
    else if (u->scheme == "http") port = "80";
  }
  if (!u.ok() || u->host.empty() || port.empty()) return "Can't parse url: " + url;
  const std::string target = JoinHostPort(u->host, port);
  int port_number = 0;
  for (char c : port) port_number = port_number * 10 + (c - '0');
  if (port.size() > 5 || port_number > 65535) return "dial tcp " + target + ": address " + port + ": invalid port";
  // Real time: the probe's socket waits on it.
  const auto start = std::chrono::steady_clock::now();
  // One deadline for the whole probe: time spent on the lookup or on a refused address is taken
  // from the addresses that follow.
  const auto deadline = start + o_.dial_limit;
  auto addrs = o_.resolver.Lookup(u->host, o_.ctx);
  if (!addrs.ok()) return "dial tcp: " + addrs.error().Text();
  Error last;
  for (const std::string& ip : *addrs) {
    last = Connect(ip, port_number, deadline);
    // Counted from before the lookup, so the duration includes name resolution and earlier failed
    // addresses.
    if (last.ok()) return GoDuration(std::chrono::steady_clock::now() - start);
    if (last.Code() == ETIMEDOUT) break;  // the whole limit is spent
  }
  // Names the host from the URL, not the address tried, with the error of the last attempt.
  return "dial tcp " + target + ": " + last.Text();
}

}  // namespace qv::diagnose
