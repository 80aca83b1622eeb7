// UDP transport: one socket per address family on the wildcard address.
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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
  // Room for a burst while the receiving tasks wait for a processor: past
  // the system's ceiling where the process may (CAP_NET_ADMIN), else up to
  // it. Kernel memory, taken only while datagrams wait.
  int size = 7 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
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

// Up to 64 messages to one address as sendmmsg entries. With `gso` an entry
// holds a run of equal-sized messages (the last may be shorter), sent as one
// datagram with UDP_SEGMENT set to the run's size.
struct Chunk {
  static constexpr size_t kMessages = 64;
  static constexpr size_t kMaxDatagram = 65000;  // under the IPv4/IPv6 payload limits
  iovec iov[kMessages];
  mmsghdr hdr[kMessages];
  alignas(cmsghdr) char control[kMessages][CMSG_SPACE(sizeof(uint16_t))];
  size_t firstIov[kMessages + 1];
  size_t entries = 0;

  // Returns how many messages it took.
  size_t Fill(std::span<const std::span<const uint8_t>> msgs, sockaddr_storage* to, socklen_t len, bool gso) {
    size_t n = std::min(kMessages, msgs.size());
    size_t m = 0;
    entries = 0;
    while (m < n) {
      size_t first = m, seg = msgs[m].size(), total = 0;
      do {
        total += msgs[m].size();
        iov[m] = {const_cast<uint8_t*>(msgs[m].data()), msgs[m].size()};
        ++m;
      } while (gso && m < n && msgs[m - 1].size() == seg && msgs[m].size() <= seg &&
               total + msgs[m].size() <= kMaxDatagram);
      mmsghdr& h = hdr[entries];
      h = {};
      h.msg_hdr.msg_name = to;
      h.msg_hdr.msg_namelen = len;
      h.msg_hdr.msg_iov = &iov[first];
      h.msg_hdr.msg_iovlen = m - first;
      if (m - first > 1) {
        h.msg_hdr.msg_control = control[entries];
        h.msg_hdr.msg_controllen = sizeof control[entries];
        cmsghdr* cm = CMSG_FIRSTHDR(&h.msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
      }
      firstIov[entries++] = first;
    }
    firstIov[entries] = m;
    return m;
  }
  size_t MessagesIn(size_t sentEntries) const { return firstIov[sentEntries]; }
};

// What one recvmmsg call brought in and the receiver has not taken yet. With
// UDP GRO on, a datagram may hold several messages of `seg` bytes each (the
// last may be shorter), which Receive hands out one by one. One receiving
// task per family uses it.
struct Inbox {
  static constexpr size_t kSlots = 8;
  static constexpr size_t kSlotSize = 65536;
  struct Slot {
    size_t len = 0, seg = 0, off = 0;
    sockaddr_storage from{};
    socklen_t fromLen = 0;
  };
  std::mutex mu;
  std::unique_ptr<uint8_t[]> data;  // kSlots × kSlotSize, made on first use
  Slot slots[kSlots];
  size_t next = 0, count = 0;

  bool Empty() const { return next == count; }
};

// Turns UDP GRO on; false where the kernel has none (messages come one by one).
bool EnableGro(int fd) {
  int one = 1;
  return fd >= 0 && setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

// Whether the kernel takes UDP_SEGMENT on this socket (QV_UDP_NO_GSO=1 says no).
bool HasGso(int fd) {
  if (std::getenv("QV_UDP_NO_GSO") != nullptr) return false;
  int v = 0;
  socklen_t len = sizeof v;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
}

class NativeBind : public Bind {
 public:
  NativeBind(int v4, int v6)
      : ipv4_(v4), ipv6_(v6), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), gso_(HasGso(v4 >= 0 ? v4 : v6)) {
    // Coalesced datagrams need their segment size read back: only with GSO.
    if (gso_) {
      (void)EnableGro(ipv4_);  // without it the kernel delivers one message per datagram
      (void)EnableGro(ipv6_);
    }
  }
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

  Result<Received> ReceiveIPv4(std::span<uint8_t> buf) override { return Receive(ipv4_, inbox4_, buf); }
  Result<Received> ReceiveIPv6(std::span<uint8_t> buf) override { return Receive(ipv6_, inbox6_, buf); }

  // The first message as Receive gives it, then what the last recvmmsg
  // brought and is still in the inbox.
  Result<size_t> ReceiveBatch(int ipVersion, std::span<const std::span<uint8_t>> bufs,
                              std::span<Received> out) override {
    Inbox& in = ipVersion == 4 ? inbox4_ : inbox6_;
    std::lock_guard inLock(in.mu);
    auto first = ReceiveLocked(ipVersion == 4 ? ipv4_ : ipv6_, in, bufs[0]);
    if (!first.ok()) return first.error();
    out[0] = std::move(*first);
    size_t n = 1, limit = std::min(bufs.size(), out.size());
    while (n < limit && !in.Empty()) {
      out[n] = Take(in, bufs[n]);
      ++n;
    }
    return n;
  }

  Result<size_t> TryReceiveBatch(int ipVersion, std::span<const std::span<uint8_t>> bufs,
                                 std::span<Received> out) override {
    Inbox& in = ipVersion == 4 ? inbox4_ : inbox6_;
    std::lock_guard inLock(in.mu);
    if (in.Empty()) {
      std::shared_lock lock(mu_);
      int fd = ipVersion == 4 ? ipv4_ : ipv6_;
      if (closed_.load() && fd < 0) return Error("use of closed network connection");
      if (fd < 0) return EafNoSupport();
      int got = Fill(fd, in);
      if (got < 0 && errno != EAGAIN && errno != EINTR) return ErrnoError("read udp", errno);
      if (got <= 0) return size_t{0};
    }
    size_t n = 0, limit = std::min(bufs.size(), out.size());
    while (n < limit && !in.Empty()) {
      out[n] = Take(in, bufs[n]);
      ++n;
    }
    return n;
  }

  int ReceiveFd(int ipVersion) override {
    std::shared_lock lock(mu_);
    return ipVersion == 4 ? ipv4_ : ipv6_;
  }

  Error Send(std::span<const uint8_t> msg, const EndpointPtr& ep) override {
    sockaddr_storage ss;
    socklen_t len;
    std::shared_lock lock(mu_);
    int fd = TargetLocked(ep, ss, len);
    if (fd < 0) return EafNoSupport();
    if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
      return ErrnoError("write udp", errno);
    return {};
  }

  // One sendmmsg call for the batch. Where the kernel segments UDP (GSO),
  // each run of equal-sized messages goes as one datagram it splits again;
  // without GSO one datagram per message; without sendmmsg, sendto each.
  Error SendBatch(std::span<const std::span<const uint8_t>> msgs, const EndpointPtr& ep) override {
    if (msgs.size() <= 1 || noBatch_.load(std::memory_order_relaxed)) return Bind::SendBatch(msgs, ep);
    sockaddr_storage ss;
    socklen_t len;
    std::shared_lock lock(mu_);
    int fd = TargetLocked(ep, ss, len);
    if (fd < 0) return EafNoSupport();
    size_t done = 0;
    while (done < msgs.size()) {
      Chunk c;
      bool gso = gso_.load(std::memory_order_relaxed);
      size_t taken = c.Fill(msgs.subspan(done), &ss, len, gso);
      int sent = sendmmsg(fd, c.hdr, static_cast<unsigned>(c.entries), 0);
      if (sent < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (gso && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) {
          gso_.store(false);  // e.g. a route through a device without checksum offload
          continue;
        }
        if (err == ENOSYS) {
          noBatch_.store(true);
          lock.unlock();
          return Bind::SendBatch(msgs.subspan(done), ep);
        }
        return ErrnoError("write udp", err);
      }
      done += static_cast<size_t>(sent) == c.entries ? taken : c.MessagesIn(static_cast<size_t>(sent));
    }
    return {};
  }

  Error SetMark(uint32_t) override { return {}; }

 private:
  // The socket of the endpoint's family (-1 when there is none) and the
  // endpoint's address; mu_ held.
  int TargetLocked(const EndpointPtr& ep, sockaddr_storage& ss, socklen_t& len) {
    auto* native = dynamic_cast<NativeEndpoint*>(ep.get());
    if (native == nullptr) std::abort();  // only our own endpoints reach a transport
    len = native->ToSockaddr(&ss);
    return native->IP.len == 4 ? ipv4_ : ipv6_;
  }

  static Error CloseFd(int& fd) {
    if (fd < 0) return {};
    shutdown(fd, SHUT_RDWR);
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? Error() : ErrnoError("close", errno);
  }

  Result<Received> Receive(const int& fdRef, Inbox& in, std::span<uint8_t> buf) {
    std::lock_guard inLock(in.mu);
    return ReceiveLocked(fdRef, in, buf);
  }

  // in.mu held.
  Result<Received> ReceiveLocked(const int& fdRef, Inbox& in, std::span<uint8_t> buf) {
    for (;;) {
      int fd;
      {
        std::shared_lock lock(mu_);
        fd = fdRef;
        if (closed_.load() && fd < 0) return Error("use of closed network connection");
        if (fd < 0) return EafNoSupport();
        if (!in.Empty()) return Take(in, buf);
        int got = Fill(fd, in);
        if (got > 0) return Take(in, buf);
        if (errno != EAGAIN && errno != EINTR) return ErrnoError("read udp", errno);
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(p, 2, 1000);
      if (closed_.load()) return Error("use of closed network connection");
    }
  }

  // Up to kSlots datagrams in one call, without waiting.
  static int Fill(int fd, Inbox& in) {
    if (!in.data) in.data.reset(new uint8_t[Inbox::kSlots * Inbox::kSlotSize]);
    iovec iov[Inbox::kSlots];
    mmsghdr hdr[Inbox::kSlots];
    alignas(cmsghdr) char control[Inbox::kSlots][CMSG_SPACE(sizeof(int))];
    for (size_t i = 0; i < Inbox::kSlots; ++i) {
      iov[i] = {in.data.get() + i * Inbox::kSlotSize, Inbox::kSlotSize};
      hdr[i] = {};
      hdr[i].msg_hdr.msg_name = &in.slots[i].from;
      hdr[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      hdr[i].msg_hdr.msg_iov = &iov[i];
      hdr[i].msg_hdr.msg_iovlen = 1;
      hdr[i].msg_hdr.msg_control = control[i];
      hdr[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int got = recvmmsg(fd, hdr, Inbox::kSlots, MSG_DONTWAIT, nullptr);
    if (got <= 0) return got;
    for (int i = 0; i < got; ++i) {
      Inbox::Slot& slot = in.slots[i];
      slot.len = hdr[i].msg_len;
      slot.seg = slot.len;
      slot.off = 0;
      slot.fromLen = hdr[i].msg_hdr.msg_namelen;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr[i].msg_hdr); cm != nullptr; cm = CMSG_NXTHDR(&hdr[i].msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
          if (seg > 0) slot.seg = static_cast<size_t>(seg);
        }
      }
    }
    in.next = 0;
    in.count = static_cast<size_t>(got);
    return got;
  }

  // The next message of the inbox, copied into buf (cut to its size, as a
  // short read of one datagram would be).
  Received Take(Inbox& in, std::span<uint8_t> buf) {
    Inbox::Slot& slot = in.slots[in.next];
    size_t len = std::min(slot.seg, slot.len - slot.off);
    const uint8_t* src = in.data.get() + in.next * Inbox::kSlotSize + slot.off;
    std::memcpy(buf.data(), src, std::min(len, buf.size()));
    Received r{std::min(len, buf.size()), Cached(slot.from, slot.fromLen)};
    slot.off += len;
    if (slot.off >= slot.len) ++in.next;
    return r;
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
  std::atomic<bool> gso_;
  Inbox inbox4_, inbox6_;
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
