// TCP transport: every message in a frame of a 4-byte little-endian length and
// the message, over one connection dialled on demand.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>

#include "qv/endian.h"
#include "qv/queue.h"
#include "qv/service/logger.h"
#include "qv/thread.h"
#include "qv/wireguard/conn.h"
#include "qv/wireguard/wire_format.h"

namespace qv::conn {

namespace {

using Clock = std::chrono::steady_clock;
using wireguard::kMaxMessageSize;
// Room for the longest message with its header, so that Send can build a whole frame in one
// buffer.
constexpr size_t kFrameBuffer = kMaxMessageSize + kFrameHeader;  // 65539
constexpr auto kDialTimeout = std::chrono::seconds(1);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(12);
constexpr size_t kChanSize = 1024;

std::mutex g_logMu;
LogFn g_log;

void Log(const std::string& line) {
  // The function is copied under the lock and called after it is released, so a slow sink, or one
  // that logs itself, does not block on g_logMu.
  LogFn fn;
  {
    std::lock_guard lock(g_logMu);
    fn = g_log;
  }
  if (fn) {
    fn(line);
  } else {
    QVLOG("{}", line);
  }
}

using FrameBuffer = std::array<uint8_t, kFrameBuffer>;

// Process-wide free list of frame buffers; keeps at most a queue's worth.
class TCPBufferPool {
 public:
  // The caller owns the buffer until it calls Put. Its contents are not cleared, so only bytes
  // written since then may be read.
  FrameBuffer* Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        FrameBuffer* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return new FrameBuffer;
  }
  void Put(FrameBuffer* b) {
    std::lock_guard lock(mu_);
    // At most 2 * 1024 = 2048 buffers are kept, about 134 MB; further ones are freed.
    if (free_.size() >= 2 * kChanSize) {
      delete b;
      return;
    }
    free_.push_back(b);
  }

 private:
  std::mutex mu_;
  std::vector<FrameBuffer*> free_;
};

TCPBufferPool& BufferPool() {
  static auto* pool = new TCPBufferPool;  // lives as long as the process
  return *pool;
}

// Owns its buffer while queued; Receive or Drain gives it back to the pool.
struct NativePacket {
  EndpointPtr endpoint;
  FrameBuffer* buffer = nullptr;
  size_t len = 0;
};

// One dialled connection; the descriptor closes when the last holder goes.
struct Conn {
  int fd = -1;
  std::mutex writeMu;
  std::atomic<bool> closed{false};
  std::atomic<bool> done{false};  // receive task ended
  std::string remote;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  // Wakes a task blocked on the socket but leaves the descriptor open. Closing it here could let
  // the system reuse the number while another holder still reads or writes it.
  void Shutdown() {
    if (!closed.exchange(true)) shutdown(fd, SHUT_RDWR);
  }
};

// Reads exactly n bytes before the deadline.
Error ReadFull(int fd, uint8_t* p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    // The time left is worked out anew on each pass, so a peer sending single bytes cannot stretch
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error("i/o timeout");
    pollfd pfd{fd, POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return Error("i/o timeout");
    ssize_t got = recv(fd, p, n, 0);
    if (got == 0) return Error("EOF");
    if (got < 0) {
      // The socket is non-blocking, so a wakeup without data gives EAGAIN and leads back to poll.
      if (errno == EINTR || errno == EAGAIN) continue;
      return ErrnoError("read tcp", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

// Tries to send first and waits only when the socket buffer is full. The result of poll is not
// needed, as the next pass checks the deadline and send reports an error. MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE.
Error WriteFull(int fd, const uint8_t* p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error("i/o timeout");
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("write tcp", errno);
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, static_cast<int>(left));
      continue;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

Result<int> Dial(const NativeEndpoint& ep) {
  sockaddr_storage ss;
  socklen_t len = ep.ToSockaddr(&ss);
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("dial tcp " + ep.DstToString(), errno);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return ErrnoError("dial tcp " + ep.DstToString(), err);
  }
  pollfd pfd{fd, POLLOUT, 0};
  int rc = poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kDialTimeout).count()));
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (rc <= 0) {
    ::close(fd);
    return Error("dial tcp " + ep.DstToString() + ": i/o timeout");
  }
  // A socket becomes writable when the connect fails as well as when it succeeds; SO_ERROR tells
  // which.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) {
    ::close(fd);
    return ErrnoError("dial tcp " + ep.DstToString(), soerr);
  }
  int one = 1;
  // Sends small frames at once instead of holding them back to merge with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class NativeTCPBind : public Bind {
 public:
  NativeTCPBind() : ipv4Chan_(kChanSize), ipv6Chan_(kChanSize) { BufferPool(); }
  ~NativeTCPBind() override {
    (void)Close();  // closing for good: a failure has no one left to tell
    std::list<Task> tasks;
    {
      // The list is emptied under mu_ but joined outside it, because an ending receive task takes
      // mu_ in ConnClose and would otherwise deadlock with the join. Close has already set
      // closed_, so no send can add a task.
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();  // joins the receive tasks, which end once their connection is shut down
    Drain(ipv4Chan_);
    Drain(ipv6Chan_);
  }

  Error Close() override {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      // Set in the same locked step that takes the connection away, so a later Send fails instead
      // of dialling again.
      closed_ = true;
      c = std::move(c_);
    }
    if (c) c->Shutdown();
    ipv4Chan_.Close();
    ipv6Chan_.Close();
    return {};
  }

  Result<Received> ReceiveIPv4(std::span<uint8_t> buf) override { return Receive(ipv4Chan_, buf); }
  Result<Received> ReceiveIPv6(std::span<uint8_t> buf) override { return Receive(ipv6Chan_, buf); }

  Error Send(std::span<const uint8_t> msg, const EndpointPtr& ep) override {
    // Checked before anything is dialled; a longer message would overrun the frame buffer.
    if (msg.size() > kMaxMessageSize) {
      Log("send packet len invalid " + std::to_string(msg.size()));
      return EafNoSupport();
    }
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("bind closed");
      // Endpoints are compared as objects, not by address: a different object with the same
      // address also replaces the connection.
      if (c_ && ep_ != ep) {
        c_->Shutdown();
        c_.reset();
      }
      if (!c_) {
        auto* native = dynamic_cast<NativeEndpoint*>(ep.get());
        // A null endpoint ends here too, since dynamic_cast of null gives null.
        if (native == nullptr) std::abort();
        auto fd = Dial(*native);
        if (!fd.ok()) return fd.error();
        c_ = std::make_shared<Conn>();
        c_->fd = *fd;
        c_->remote = native->DstToString();
        ep_ = ep;
        if (Error err = StartReceiver(c_); !err.ok()) {
          c_.reset();  // closes the new connection; the next send dials again
          return err;
        }
      }
      // This reference keeps the descriptor open during the write, even if another thread replaces
      // or closes the connection once mu_ is released.
      c = c_;
    }
    FrameBuffer* b = BufferPool().Get();
    // A message of 148 bytes goes out as 94 00 00 00 and then its bytes, 152 in all.
    StoreLE32(b->data(), static_cast<uint32_t>(msg.size()));
    std::memcpy(b->data() + kFrameHeader, msg.data(), msg.size());
    Error err;
    {
      // Keeps frames of concurrent senders from mixing in the stream. The ten seconds start once
      // the lock is held, so waiting for it does not count.
      std::lock_guard wlock(c->writeMu);
      err = WriteFull(c->fd, b->data(), msg.size() + kFrameHeader, Clock::now() + kWriteTimeout);
    }
    BufferPool().Put(b);
    if (!err.ok()) {
      // A failed write may have sent part of a frame, after which the peer could not find the next
      // one, so the connection is given up.
      ConnClose(c);
      return err;
    }
    return {};
  }

  Error SetMark(uint32_t) override { return {}; }

 private:
  struct Task {
    std::shared_ptr<Conn> conn;
    qv::Thread thread;
  };

  static void Drain(BoundedQueue<NativePacket>& q) {
    while (auto p = q.TryTake()) BufferPool().Put(p->buffer);
  }

  Result<Received> Receive(BoundedQueue<NativePacket>& q, std::span<uint8_t> buf) {
    auto p = q.Take(Context::Background());
    if (!p) return EafNoSupport();
    size_t n = std::min(p->len, buf.size());
    std::memcpy(buf.data(), p->buffer->data(), n);
    BufferPool().Put(p->buffer);
    return Received{p->len, p->endpoint};
  }

  // Caller holds mu_.
  Error StartReceiver(const std::shared_ptr<Conn>& c) {
    // Joining under mu_ does not deadlock here: done is set only after the task has finished with
    // mu_ in ConnClose.
    std::erase_if(tasks_, [](Task& t) { return t.conn->done.load(); });
    auto started = qv::Thread::Start("wg-tcp-recv", [this, c] { RecvFromConn(c); });
    if (!started.ok()) return started.error();
    tasks_.push_back(Task{c, std::move(*started)});
    return {};
  }

  // Forgotten before it is shut down: once the gateway sees the close, the
  // next send dials anew.
  void ConnClose(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(mu_);
      // A receiver of an older connection may end late; the comparison keeps it from dropping the
      // newer one.
      if (c_ == c) c_.reset();
    }
    c->Shutdown();
  }

  void RecvFromConn(std::shared_ptr<Conn> c) {
    Error err;
    auto ep = ParseEndpoint(c->remote);
    if (!ep.ok()) {
      Log("tcp: Create endpoint error " + ep.error().Text());
      err = ep.error();
    } else {
      Log("tcp: Connected " + c->remote);
      EndpointPtr from = *ep;
      for (;;) {
        // One deadline covers header and body: if the header takes 5 of the 12 seconds, 7 remain
        // for the message. A connection that stays silent for 12 seconds ends as well.
        auto deadline = Clock::now() + kIdleTimeout;
        uint8_t hdr[4];
        err = ReadFull(c->fd, hdr, 4, deadline);
        if (!err.ok()) break;
        uint32_t l = LoadLE32(hdr);
        // The length is the only frame boundary, so after a bad one the stream cannot be picked up
        // again. The upper limit also keeps the read inside the buffer.
        if (l == 0 || l > kMaxMessageSize) {
          Log("packet len invalid " + std::to_string(l));
          err = Error("packet len invalid " + std::to_string(l));
          break;
        }
        FrameBuffer* b = BufferPool().Get();
        err = ReadFull(c->fd, b->data(), l, deadline);
        if (!err.ok()) {
          BufferPool().Put(b);
          break;
        }
        // Frames go to the IPv4 queue whatever the family of the remote. A refused packet is
        // dropped and its buffer returned, and reading goes on unless the queue is closed.
        if (!ipv4Chan_.Offer(NativePacket{from, b, l})) {
          BufferPool().Put(b);
          if (ipv4Chan_.Closed()) {
            err = Error();
            break;
          }
        }
      }
    }
    ConnClose(c);  // forgotten before the line is written, so a send after it dials anew
    Log("tcp: Conn error " + err.Text());
    // Must stay the last step: StartReceiver joins a task marked done while it holds mu_.
    c->done.store(true);
  }

  // Guards c_, ep_, closed_ and tasks_. Writes to the connection take its own writeMu instead, so
  // a slow peer does not hold up Close.
  std::mutex mu_;
  std::shared_ptr<Conn> c_;
  EndpointPtr ep_;
  bool closed_ = false;
  std::list<Task> tasks_;
  BoundedQueue<NativePacket> ipv4Chan_, ipv6Chan_;
};

}  // namespace

// An empty function brings back the service log.
void SetLogForTesting(LogFn fn) {
  std::lock_guard lock(g_logMu);
  g_log = std::move(fn);
}

std::unique_ptr<Bind> NewTCPBind() { return std::make_unique<NativeTCPBind>(); }

}  // namespace qv::conn
