// utun interfaces on Linux: a TUN device without packet information named
// utunN. The 4-byte family header of a utun socket is written in front of
// each packet in user space; interface events come from rtnetlink.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "qv/context.h"
#include "qv/thread.h"
#include "qv/wireguard/tun.h"
#include "qv/wireguard/tun_offload.h"

namespace qv::tun {

namespace {

constexpr const char* kCloneDevice = "/dev/net/tun";

std::string ErrText(int err) { return std::strerror(err); }

Error WithErrno(const std::string& fmt, int err) { return Error(fmt + ErrText(err), err); }

class NativeTun : public TUNDevice {
 public:
  NativeTun(int fd)
      : tunFile_(fd),
        events_(10),
        errors_(5),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        more_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~NativeTun() override {
    (void)Close();  // closing for good (maybe again): a failure has no one left to tell
    listener_.Join();
    if (wake_ >= 0) ::close(wake_);
    if (more_ >= 0) ::close(more_);
  }

  Error Init(int mtu) {
    if (wake_ < 0 || more_ < 0) return Error("eventfd: none to be had");
    auto n = Name();
    if (!n.ok()) return n.error();
    vnet_ = (ifrFlags_ & IFF_VNET_HDR) != 0;
    // Large segments are written only where the kernel took the offloads
    // (asking again changes nothing where it did).
    coalesce_.store(vnet_ && ioctl(tunFile_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0 &&
                    std::getenv("QV_TUN_NO_COALESCE") == nullptr);
    ifindex_ = static_cast<int>(if_nametoindex(n->c_str()));
    if (ifindex_ == 0) return WithErrno("route ip+net: no such network interface: ", errno);
    routeSocket_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (routeSocket_ < 0) return WithErrno("socket: ", errno);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (bind(routeSocket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return WithErrno("bind: ", errno);
    auto started = qv::Thread::Start("wg-tun-events", [this] { RouteListener(); });
    if (!started.ok()) return started.error();
    listener_ = std::move(*started);
    if (mtu > 0) {
      if (Error e = SetMTU(mtu); !e.ok()) return e;
    }
    return {};
  }

  Error Close() override {
    std::lock_guard lock(closeMu_);
    Error fileErr;
    if (tunFile_ < 0) {
      fileErr = Error("invalid argument");
    } else {
      closed_.store(true);
      uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
      ctx_.Cancel();
      // Readers poll the wake descriptor; wait until none is inside a read.
      std::unique_lock io(ioMu_);
      if (::close(tunFile_) != 0) fileErr = WithErrno("close: ", errno);
      tunFile_ = -1;
    }
    Error routeErr;
    if (routeSocket_ != -1) {
      shutdown(routeSocket_, SHUT_RDWR);
      listener_.Join();
      if (::close(routeSocket_) != 0) routeErr = WithErrno("close: ", errno);
      routeSocket_ = -1;
    }
    return !fileErr.ok() ? fileErr : routeErr;
  }

  BoundedQueue<int>& Events() override { return events_; }
  int File() const override { return tunFile_; }

  Result<std::string> Name() override {
    ifreq ifr{};
    if (ioctl(tunFile_, TUNGETIFF, &ifr) != 0) return WithErrno("SYS_GETSOCKOPT: ", errno);
    name_ = ifr.ifr_name;
    ifrFlags_ = ifr.ifr_flags;
    return name_;
  }

  Result<int> MTU() override {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return WithErrno("socket: ", errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    int rc = ioctl(s, SIOCGIFMTU, &ifr);
    ::close(s);
    if (rc != 0) return Error("failed to get MTU on " + name_);
    return ifr.ifr_mtu;
  }

  Error SetMTU(int n) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return WithErrno("socket: ", errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = n;
    int rc = ioctl(s, SIOCSIFMTU, &ifr);
    ::close(s);
    if (rc != 0) return Error("failed to set MTU on " + name_);
    return {};
  }

  Result<size_t> Read(uint8_t* buf, size_t size, size_t offset) override {
    uint8_t* bufs[1] = {buf};
    size_t sizes[1] = {0};
    auto n = ReadBatch(bufs, size, offset, sizes);
    if (!n.ok()) return n.error();
    return sizes[0];
  }

  // Waits for the first packet; the others only if they are there already
  // (the rest of a large segment, or what the next read finds at once).
  Result<size_t> ReadBatch(std::span<uint8_t* const> bufs, size_t size, size_t offset,
                           std::span<size_t> sizes) override {
    return ReadBatchPartial(bufs, size, offset, sizes, {});
  }

  // Without room in `partial`, every checksum is completed here.
  Result<size_t> ReadBatchPartial(std::span<uint8_t* const> bufs, size_t size, size_t offset,
                                  std::span<size_t> sizes, std::span<PartialChecksum> partial) override {
    for (;;) {
      auto n = TryReadBatchPartial(bufs, size, offset, sizes, partial);
      if (!n.ok() || *n > 0) return n;
      if (auto w = WaitReadable(std::chrono::seconds(1)); !w.ok()) return w.error();
    }
  }

  // Readers take turns (inMu_): the one reading owns the pending segment.
  Result<size_t> TryReadBatchPartial(std::span<uint8_t* const> bufs, size_t size, size_t offset,
                                     std::span<size_t> sizes, std::span<PartialChecksum> partial) override {
    if (offset < kHeaderSize || offset > size || bufs.empty() || sizes.size() < bufs.size())
      return Error("invalid offset");
    if (!partial.empty() && partial.size() < bufs.size()) return Error("invalid partial checksum room");
    auto leave = [&](size_t i) { return partial.empty() ? nullptr : &partial[i]; };
    std::lock_guard in(inMu_);
    std::shared_lock io(ioMu_);
    if (closed_.load()) return Error("file already closed");
    size_t n = 0;
    for (size_t tries = 0; n < bufs.size() && tries < 2 * bufs.size(); ++tries) {
      auto got = ReadOne(bufs[n], size, offset, leave(n));
      if (!got.ok()) {
        if (n == 0) return got.error();
        break;  // shows next time
      }
      if (*got > 0 || (errno == 0 && !vnet_)) {
        sizes[n++] = *got;
        continue;
      }
      if (errno == 0) continue;  // a packet that was dropped
      if (n == 0 && errno != EAGAIN && errno != EINTR) return WithErrno("read: ", errno);
      break;  // nothing more waiting (an error shows next time)
    }
    // more_ is readable exactly while segments are left over, for a reader
    // that waits on the descriptors (the file alone would not show them).
    if (pendingIndex_ < pendingCount_) {
      if (!moreSaid_) {
        moreSaid_ = true;
        uint64_t one = 1;
        (void)!write(more_, &one, sizeof one);
      }
    } else if (moreSaid_) {  // taken: no longer readable for a waiter
      moreSaid_ = false;
      uint64_t seen;
      (void)!read(more_, &seen, sizeof seen);
    }
    return n;
  }

  std::array<int, 2> ReadableFds() override {
    std::shared_lock io(ioMu_);
    return {tunFile_, more_};
  }

  Result<bool> WaitReadable(std::chrono::milliseconds limit) override {
    if (auto e = errors_.TryTake()) return *e;
    int fd;
    {
      std::lock_guard in(inMu_);
      if (pendingIndex_ < pendingCount_) return true;
      std::shared_lock io(ioMu_);
      if (closed_.load()) return Error("file already closed");
      fd = tunFile_;
    }
    pollfd p[3] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}, {more_, POLLIN, 0}};
    int n = poll(p, 3, static_cast<int>(limit.count()));
    if (closed_.load()) return Error("file already closed");
    return n != 0;  // an interrupted wait counts as woken: the caller reads and finds out
  }

  Result<size_t> Write(uint8_t* buf, size_t len, size_t offset) override { return WritePlain(buf, len, offset, nullptr); }

  bool TryWrite(const OutPacket& p, Error& err) override {
    bool wouldWait = false;
    auto n = WritePlain(p.buf, p.len, p.offset, &wouldWait);
    if (wouldWait) return false;
    if (!n.ok()) err = n.error();
    return true;
  }

  // With offloads, a TCP flow's in-order segments go as one large segment
  // the kernel takes whole (and splits only where it must); the rest one by
  // one. A kernel that refuses the large segment turns this off for good.
  size_t WriteBatch(std::span<const OutPacket> pkts, Error& firstError) override {
    return Coalesced(pkts, firstError, 0, nullptr);
  }
  size_t WriteBatchHolding(std::span<const OutPacket> pkts, Error& firstError, size_t holdLimit,
                           std::vector<uint32_t>& held) override {
    held.clear();
    return Coalesced(pkts, firstError, holdLimit, &held);
  }

 private:
  size_t Coalesced(std::span<const OutPacket> pkts, Error& firstError, size_t holdLimit, std::vector<uint32_t>* held) {
    written_.batches.fetch_add(1, std::memory_order_relaxed);
    if (!coalesce_.load(std::memory_order_relaxed) || pkts.size() < 2) return TUNDevice::WriteBatch(pkts, firstError);
    thread_local Coalescer coalescer;  // one sequential receiver per peer calls this at once
    thread_local std::vector<std::span<const uint8_t>> views;
    thread_local std::vector<uint8_t> valid;
    views.clear();
    valid.clear();
    for (const OutPacket& p : pkts) {
      views.emplace_back(p.buf + p.offset, p.len);
      valid.push_back(p.checksumsValid ? 1 : 0);
    }
    coalescer.Plan(views, valid);
    // Open runs wait for the rest of their flow only when all of them fit
    // the limit (each flow's order holds either way: a held run goes first
    // next time, and nothing of its flow came after it here).
    size_t holding = 0;
    if (held != nullptr && holdLimit > 0) {
      for (const CoalescedRun& run : coalescer.Runs()) holding += run.open ? run.count : 0;
      if (holding > holdLimit) holding = 0;
    }
    size_t failed = 0;
    auto fail = [&](const Error& e, size_t count) {
      if (failed == 0) firstError = e;
      failed += count;
    };
    for (const CoalescedRun& run : coalescer.Runs()) {
      auto members = coalescer.Members(run);
      if (holding > 0 && run.open) {
        held->insert(held->end(), members.begin(), members.end());
        continue;
      }
      if (run.count > 1 && coalesce_.load(std::memory_order_relaxed)) {
        uint8_t head[kVnetHeaderSize + Coalescer::kMaxHeaders];
        StoreVnetHeader(run.header, head);
        size_t hdrLen = coalescer.WriteHeaders(run, views, head + kVnetHeaderSize);
        iovec iov[Coalescer::kMaxRun + 1];
        iov[0] = {head, kVnetHeaderSize + hdrLen};
        for (size_t i = 0; i < members.size(); ++i) {
          auto v = views[members[i]];
          iov[i + 1] = {const_cast<uint8_t*>(v.data()) + hdrLen, v.size() - hdrLen};
        }
        auto n = WriteVec(iov, static_cast<int>(members.size() + 1), members.size());
        if (n.ok()) continue;
        if (n.error().Code() != EINVAL) {
          fail(n.error(), members.size());
          continue;
        }
        coalesce_.store(false);  // written one by one below
      }
      for (uint32_t m : members) {
        auto w = Write(pkts[m].buf, pkts[m].len, pkts[m].offset);
        if (!w.ok()) fail(w.error(), 1);
      }
    }
    if (holding > 0) std::sort(held->begin(), held->end());
    return failed;
  }

  static size_t Framed(uint8_t* buf, size_t offset, size_t n) {
    uint8_t family = n > 0 && (buf[offset] >> 4) == 6 ? kAfInet6 : kAfInet;
    std::memset(buf + offset - kHeaderSize, 0, kHeaderSize - 1);
    buf[offset - 1] = family;
    return n;
  }

  // One packet without waiting, framed: its length; 0 with errno 0 for a
  // packet that was dropped (or an empty one), 0 with errno set when nothing
  // is waiting. With `left`, its transport checksum may be left partial.
  // ioMu_ held shared, inMu_ held.
  Result<size_t> ReadOne(uint8_t* buf, size_t size, size_t offset, PartialChecksum* left) {
    if (left != nullptr) *left = {};
    if (vnet_) {
      auto got = ReadVnet(buf + offset, size - offset, left);
      if (!got.ok() || *got == 0) return got;
      return Framed(buf, offset, *got);
    }
    ssize_t n = ::read(tunFile_, buf + offset, size - offset);
    if (n < 0) return size_t{0};
    errno = 0;
    return Framed(buf, offset, static_cast<size_t>(n));
  }

  WriteCounters Counters() const override {
    return {written_.batches.load(std::memory_order_relaxed), written_.writes.load(std::memory_order_relaxed),
            written_.packets.load(std::memory_order_relaxed), written_.bytes.load(std::memory_order_relaxed),
            written_.joinedWrites.load(std::memory_order_relaxed),
            written_.joinedPackets.load(std::memory_order_relaxed),
            written_.joinedBytes.load(std::memory_order_relaxed)};
  }

  // One packet as it is; with `wouldWait`, gives up (setting it) where it
  // would wait for room.
  Result<size_t> WritePlain(uint8_t* buf, size_t len, size_t offset, bool* wouldWait) {
    if (offset < kHeaderSize) return Error("invalid offset");
    std::memset(buf + offset - kHeaderSize, 0, kHeaderSize - 1);
    buf[offset - 1] = len > 0 && (buf[offset] >> 4) == 6 ? kAfInet6 : kAfInet;
    // With the virtio-net header: all zero, a plain packet whose checksums
    // the kernel checks.
    static const uint8_t kPlain[kVnetHeaderSize] = {};
    iovec iov[2] = {{const_cast<uint8_t*>(kPlain), kVnetHeaderSize}, {buf + offset, len}};
    auto n = vnet_ ? WriteVec(iov, 2, 1, wouldWait) : WriteVec(iov + 1, 1, 1, wouldWait);
    if (!n.ok() || (wouldWait != nullptr && *wouldWait)) return n;
    return *n - (vnet_ ? kVnetHeaderSize : 0) + kHeaderSize;
  }

  // Writes one packet (as iovecs; `packets` joined in it), waiting while the
  // device is full, or with `wouldWait` giving up (setting it) instead.
  Result<size_t> WriteVec(const iovec* iov, int count, size_t packets = 1, bool* wouldWait = nullptr) {
    for (;;) {
      std::shared_lock io(ioMu_);
      if (closed_.load()) return Error("file already closed");
      int fd = tunFile_;  // Close changes it under the lock
      ssize_t n = ::writev(fd, iov, count);
      if (n >= 0) {
        written_.writes.fetch_add(1, std::memory_order_relaxed);
        written_.packets.fetch_add(packets, std::memory_order_relaxed);
        written_.bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        if (packets > 1) {
          written_.joinedWrites.fetch_add(1, std::memory_order_relaxed);
          written_.joinedPackets.fetch_add(packets, std::memory_order_relaxed);
          written_.joinedBytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return WithErrno("write: ", errno);
      if (wouldWait != nullptr) {
        *wouldWait = true;
        return size_t{0};
      }
      io.unlock();
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }

  // The next packet of what the kernel handed over: a large TCP segment is
  // read once and given out packet by packet. 0 with errno 0 for a packet
  // dropped, 0 with errno set when nothing is waiting.
  Result<size_t> ReadVnet(uint8_t* out, size_t room, PartialChecksum* left) {
    if (pendingIndex_ == pendingCount_) {
      if (!pending_) pending_.reset(new uint8_t[kPendingSize]);
      ssize_t n = ::read(tunFile_, pending_.get(), kPendingSize);
      if (n < 0) return size_t{0};
      if (static_cast<size_t>(n) < kVnetHeaderSize) {
        errno = 0;
        return size_t{0};
      }
      pendingHeader_ = ParseVnetHeader(pending_.get());
      pendingLen_ = static_cast<size_t>(n) - kVnetHeaderSize;
      pendingCount_ = SegmentCount(pendingHeader_, pending_.get() + kVnetHeaderSize, pendingLen_);
      pendingIndex_ = 0;
      if (pendingCount_ == 0) {
        errno = 0;
        return size_t{0};
      }
    }
    const uint8_t* pkt = pending_.get() + kVnetHeaderSize;
    size_t need = pendingHeader_.gsoType == kGsoNone ? pendingLen_ : std::min<size_t>(pendingLen_, 120 + pendingHeader_.gsoSize);
    if (need > room) {  // too large for the caller: dropped, as a cut read would be useless
      pendingIndex_ = pendingCount_;
      errno = 0;
      return size_t{0};
    }
    size_t n = WriteSegment(pendingHeader_, pkt, pendingLen_, pendingIndex_++, out, left);
    if (n == 0) errno = 0;
    return n;
  }

  // Turns link messages of our interface into events: a change of the up
  // flag gives 1 or 2, a change of the MTU gives 4.
  void RouteListener() {
    std::vector<uint8_t> buf(static_cast<size_t>(sysconf(_SC_PAGESIZE)) * 2);
    bool lastUp = false;
    unsigned lastMTU = 0;
    for (;;) {
      pollfd p[2] = {{routeSocket_, POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(p, 2, 1000);
      if (closed_.load()) break;
      if ((p[0].revents & POLLIN) == 0) continue;
      ssize_t n = recv(routeSocket_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (n < 0) errors_.Put(WithErrno("route socket: ", errno), ctx_);
        break;
      }
      int len = static_cast<int>(n);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"  // the netlink macros mix signed and unsigned lengths
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWLINK) continue;
        auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        if (ifi->ifi_index != ifindex_) continue;
        bool up = (ifi->ifi_flags & IFF_UP) != 0;
        unsigned mtu = lastMTU;
        int alen = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
          if (a->rta_type == IFLA_MTU) std::memcpy(&mtu, RTA_DATA(a), sizeof mtu);
        if (up != lastUp) events_.Put(up ? kEventUp : kEventDown, ctx_);
        if (mtu != lastMTU) events_.Put(kEventMTUUpdate, ctx_);
        lastUp = up;
        lastMTU = mtu;
      }
#pragma GCC diagnostic pop
    }
    events_.Close();
  }

  int tunFile_;
  std::string name_;
  int ifindex_ = 0;
  int routeSocket_ = -1;
  BoundedQueue<int> events_;
  BoundedQueue<Error> errors_;
  int wake_;
  // Holds a word (moreSaid_) while a read has left segments pending, so that
  // a waiter on it sees them; only reads change it, under inMu_.
  int more_;
  bool moreSaid_ = false;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  std::shared_mutex ioMu_;
  // With IFF_VNET_HDR: what the last read brought, given out by Read.
  static constexpr size_t kPendingSize = kVnetHeaderSize + 65536;
  bool vnet_ = false;
  std::atomic<bool> coalesce_{false};
  struct {
    std::atomic<uint64_t> batches{0}, writes{0}, packets{0}, bytes{0}, joinedWrites{0}, joinedPackets{0},
        joinedBytes{0};
  } written_;  // see Counters
  short ifrFlags_ = 0;
  std::mutex inMu_;
  std::unique_ptr<uint8_t[]> pending_;
  VnetHeader pendingHeader_;
  size_t pendingLen_ = 0, pendingIndex_ = 0, pendingCount_ = 0;
  Context ctx_ = Context::Background().Child();
  qv::Thread listener_;
};

void WriteNameFile(const std::string& name) {
  const char* path = std::getenv("WG_TUN_NAME_FILE");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
  if (fd < 0) return;
  fchmod(fd, 0400);
  std::string line = name + "\n";
  (void)!write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

Result<int> ParseUnit(const std::string& name) {
  if (name == "utun") return -1;
  const Error bad("Interface name must be utun[0-9]*");
  if (name.rfind("utun", 0) != 0 || name.size() == 4 || name.size() > 13) return bad;
  int unit = 0;
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return bad;
    unit = unit * 10 + (name[i] - '0');
  }
  return unit;
}

namespace {

// Attaches to the interface, with the virtio-net header and TCP segmentation
// and checksum offloads where the kernel takes them (large segments then
// come in one read), else as a plain TUN. Returns 0 or the errno.
int Attach(int fd, const std::string& want) {
  auto attach = [&](short flags) {
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::memcpy(ifr.ifr_name, want.c_str(), std::min(want.size(), size_t{IFNAMSIZ - 1}));
    return ioctl(fd, TUNSETIFF, &ifr) == 0 ? 0 : errno;
  };
  if (std::getenv("QV_TUN_NO_OFFLOAD") == nullptr && attach(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR) == 0) {
    int size = static_cast<int>(kVnetHeaderSize);
    if (ioctl(fd, TUNSETVNETHDRSZ, &size) == 0 &&
        ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0)
      return 0;
    // Attached with the header but without offloads: the header stays, the
    // kernel segments and sums as for a plain TUN.
    (void)ioctl(fd, TUNSETOFFLOAD, 0);  // nothing offered is the state to be in; a refusal leaves it so
    return 0;
  }
  return attach(IFF_TUN | IFF_NO_PI);
}

}  // namespace

Result<std::unique_ptr<TUNDevice>> CreateTUN(const std::string& name, int mtu) {
  auto unit = ParseUnit(name);
  if (!unit.ok()) return unit.error();
  int fd = open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return WithErrno("_CTLIOCGINFO: ", errno);
  std::string want = *unit < 0 ? "utun%d" : "utun" + std::to_string(*unit);
  if (int err = Attach(fd, want); err != 0) {
    ::close(fd);
    return WithErrno("SYS_CONNECT: ", err);
  }
  auto dev = CreateTUNFromFile(fd, mtu);
  if (dev.ok() && *unit < 0) {
    auto n = (*dev)->Name();
    if (n.ok()) WriteNameFile(*n);
  }
  return dev;
}

Result<std::unique_ptr<TUNDevice>> CreateTUNFromFile(int fd, int mtu) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto dev = std::make_unique<NativeTun>(fd);
  if (Error e = dev->Init(mtu); !e.ok()) return e;  // the device closes the descriptor
  return std::unique_ptr<TUNDevice>(std::move(dev));
}

}  // namespace qv::tun
