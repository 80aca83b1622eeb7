// UDP transport: one socket per address family on the wildcard address.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "qv/wireguard/conn.h"

namespace qv::conn {

namespace {

struct Listened {
  int fd = -1;
  uint16_t port = 0;
};

Result<Listened> ListenNet(int family, uint16_t port) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    if (err == EAFNOSUPPORT) return EafNoSupport();
    return ErrnoError("listen udp", err);
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    len = sizeof *sa;
  } else {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    len = sizeof *sa;
  }
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    close(fd);
    if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL) return EafNoSupport();
    return ErrnoError("listen udp", err);
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  Listened l;
  l.fd = fd;
  l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return l;
}

class NativeBind : public Bind {
 public:
  NativeBind(int v4, int v6) : ipv4_(v4), ipv6_(v6), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~NativeBind() override {
    (void)Close();  // closing for good: a failure has no one left to tell
    if (wake_ >= 0) ::close(wake_);
  }

  Error Close() override {
    closed_.store(true);
    uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    Error e4 = CloseFd(ipv4_), e6 = CloseFd(ipv6_);
    return !e4.ok() ? e4 : e6;
  }

  Result<Received> ReceiveIPv4(std::span<uint8_t> buf) override { return Receive(ipv4_, buf); }
  Result<Received> ReceiveIPv6(std::span<uint8_t> buf) override { return Receive(ipv6_, buf); }

  Error Send(std::span<const uint8_t> msg, const EndpointPtr& ep) override {
    auto* native = dynamic_cast<NativeEndpoint*>(ep.get());
    if (native == nullptr) std::abort();  // only our own endpoints reach a transport
    sockaddr_storage ss;
    socklen_t len = native->ToSockaddr(&ss);
    std::shared_lock lock(mu_);
    int fd = native->IP.len == 4 ? ipv4_ : ipv6_;
    if (fd < 0) return EafNoSupport();
    if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
      return ErrnoError("write udp", errno);
    return {};
  }

  // One sendmmsg call for the batch; per message with sendto where the
  // kernel has no sendmmsg.
  Error SendBatch(std::span<const std::span<const uint8_t>> msgs, const EndpointPtr& ep) override {
    if (msgs.size() <= 1 || noBatch_.load(std::memory_order_relaxed)) return Bind::SendBatch(msgs, ep);
    auto* native = dynamic_cast<NativeEndpoint*>(ep.get());
    if (native == nullptr) std::abort();  // only our own endpoints reach a transport
    sockaddr_storage ss;
    socklen_t len = native->ToSockaddr(&ss);
    constexpr size_t kChunk = 64;
    iovec iov[kChunk];
    mmsghdr hdr[kChunk];
    std::shared_lock lock(mu_);
    int fd = native->IP.len == 4 ? ipv4_ : ipv6_;
    if (fd < 0) return EafNoSupport();
    size_t done = 0;
    while (done < msgs.size()) {
      size_t n = std::min(kChunk, msgs.size() - done);
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {const_cast<uint8_t*>(msgs[done + i].data()), msgs[done + i].size()};
        hdr[i] = {};
        hdr[i].msg_hdr.msg_name = &ss;
        hdr[i].msg_hdr.msg_namelen = len;
        hdr[i].msg_hdr.msg_iov = &iov[i];
        hdr[i].msg_hdr.msg_iovlen = 1;
      }
      int sent = sendmmsg(fd, hdr, static_cast<unsigned>(n), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOSYS) {
          noBatch_.store(true);
          lock.unlock();
          return Bind::SendBatch(msgs.subspan(done), ep);
        }
        return ErrnoError("write udp", errno);
      }
      done += static_cast<size_t>(sent);
    }
    return {};
  }

  Error SetMark(uint32_t) override { return {}; }

 private:
  static Error CloseFd(int& fd) {
    if (fd < 0) return {};
    shutdown(fd, SHUT_RDWR);
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? Error() : ErrnoError("close", errno);
  }

  Result<Received> Receive(const int& fdRef, std::span<uint8_t> buf) {
    for (;;) {
      int fd;
      {
        std::shared_lock lock(mu_);
        fd = fdRef;
        if (closed_.load() && fd < 0) return Error("use of closed network connection");
        if (fd < 0) return EafNoSupport();
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n >= 0) return Received{static_cast<size_t>(n), Cached(ss, len)};
        if (errno != EAGAIN && errno != EINTR) return ErrnoError("read udp", errno);
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(p, 2, 1000);
      if (closed_.load()) return Error("use of closed network connection");
    }
  }

  // Most messages come from the same sender: keep its endpoint.
  EndpointPtr Cached(const sockaddr_storage& ss, socklen_t len) {
    thread_local sockaddr_storage last{};
    thread_local socklen_t lastLen = 0;
    thread_local EndpointPtr lastEp;
    if (lastEp && len == lastLen && std::memcmp(&last, &ss, len) == 0) return lastEp;
    std::memcpy(&last, &ss, len);
    lastLen = len;
    lastEp = EndpointFromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
    return lastEp;
  }

  std::shared_mutex mu_;
  int ipv4_, ipv6_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> noBatch_{false};
};

}  // namespace

Result<CreatedBind> CreateBind(uint16_t port) {
  int v4 = -1, v6 = -1;
  auto l4 = ListenNet(AF_INET, port);
  if (l4.ok()) {
    v4 = l4->fd;
    port = l4->port;
  } else if (l4.error().Code() != kEafNoSupport) {
    return l4.error();
  }
  auto l6 = ListenNet(AF_INET6, v4 >= 0 ? port : 0);
  if (l6.ok()) {
    v6 = l6->fd;
    if (v4 < 0) port = l6->port;
  } else if (l6.error().Code() != kEafNoSupport) {
    if (v4 >= 0) ::close(v4);
    return l6.error();
  }
  CreatedBind out;
  out.bind = std::make_unique<NativeBind>(v4, v6);
  out.port = port;
  return out;
}

}  // namespace qv::conn
