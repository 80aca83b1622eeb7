// Engines for handshake tests: protocol devices on the in-memory TUN device,
// with loopback UDP and TCP sockets standing in for a silent gateway.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv/clock.h"
#include "qv/queue.h"
#include "qv/wireguard/device.h"
#include "qv/wireguard/peer.h"
#include "qv/wireguard/tun.h"
#include "fake_tun.h"
#include "log_lines.h"
#include "qv/testkit/eventually.h"

namespace qv::wireguard::testing {

// One device's events, passed on to the hooks a test adds while it runs.
class EventTap {
 public:
  using Hook = std::function<void(const char* name, const std::any& object)>;
  int Add(Hook h) {
    std::lock_guard l(mu_);
    hooks_.emplace_back(++last_, std::move(h));
    return last_;
  }
  void Remove(int id) {
    std::lock_guard l(mu_);
    std::erase_if(hooks_, [id](const auto& e) { return e.first == id; });
  }
  // Hooks run outside the lock: one may close the device or add a hook.
  void Raise(const char* name, const std::any& object) {
    std::vector<std::pair<int, Hook>> hooks;
    {
      std::lock_guard l(mu_);
      hooks = hooks_;
    }
    for (auto& [id, h] : hooks) h(name, object);
  }

 private:
  std::mutex mu_;  // guards hooks_, last_
  std::vector<std::pair<int, Hook>> hooks_;
  int last_ = 0;
};

struct Engine {
  std::unique_ptr<Device> dev;
  NoisePrivateKey priv{};
  NoisePublicKey pub{};
  std::shared_ptr<Logged> log = std::make_shared<Logged>();
  std::shared_ptr<EventTap> events = std::make_shared<EventTap>();

  ~Engine() {
    if (dev) dev->Close();
  }
  PeerPtr AddPeer(const NoisePublicKey& pk, const std::string& endpoint = "") {
    auto p = dev->NewPeer(pk);
    if (!p.ok()) return nullptr;
    if (!endpoint.empty()) {
      auto ep = conn::ParseEndpoint(endpoint);
      qv::MutexLock l((*p)->mutex);
      (*p)->endpoint = *ep;
    }
    return *p;
  }
};

inline std::unique_ptr<Engine> MakeEngine(Clock& clock, int mode = 0, bool withKey = true) {
  auto e = std::make_unique<Engine>();
  auto log = e->log;
  LogSink sink = [log](std::string_view line) {
    std::lock_guard l(log->mu);
    log->lines.emplace_back(line);
  };
  auto d = NewDevice(std::make_unique<FakeTun>(), NewLogger(sink, 3, "(utun99) "), mode, clock, 0,
                     [tap = e->events](const char* name, const std::any& object) { tap->Raise(name, object); });
  if (!d.ok()) return nullptr;
  e->dev = std::move(*d);
  if (withKey) {
    e->priv = *NewPrivateKey();
    e->pub = e->priv.PublicKey();
    (void)e->dev->SetPrivateKey(e->priv);
  }
  return e;
}

// Counts "WireGuardHandshakeComplete" per peer of the given engines while it
// lives.
class CompletionCounter {
 public:
  CompletionCounter(std::initializer_list<Engine*> engines) {
    for (Engine* e : engines) {
      int id = e->events->Add([this](const char* name, const std::any& object) {
        if (std::string_view(name) != kHandshakeComplete) return;
        auto peer = std::any_cast<PeerPtr>(object);
        std::lock_guard l(mu_);
        peers_.push_back(peer.get());
        cv_.notify_all();
      });
      hooks_.emplace_back(e->events, id);
    }
  }
  ~CompletionCounter() {
    for (auto& [tap, id] : hooks_) tap->Remove(id);
  }
  size_t For(const Peer* p) {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count(peers_.begin(), peers_.end(), p));
  }
  size_t Total() {
    std::lock_guard l(mu_);
    return peers_.size();
  }
  bool WaitTotal(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return peers_.size() >= n; });
  }

 private:
  std::vector<std::pair<std::shared_ptr<EventTap>, int>> hooks_;
  std::mutex mu_;  // guards peers_
  std::condition_variable cv_;
  std::vector<const Peer*> peers_;
};

// A loopback socket of the given type bound to 127.0.0.1:port (0 = any).
inline int LoopbackSocket(int type, uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

inline std::vector<uint8_t> RecvDatagram(int fd, int timeoutMs) {
  if (!Readable(fd, timeoutMs)) return {};
  std::vector<uint8_t> buf(65536);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

inline void SendDatagram(int fd, std::span<const uint8_t> msg, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

using testkit::Eventually;

// Moves the clock to the peer's next retransmission and waits until it has
// gone out: the timer is armed again, or it gave up (the zero-key timer
// runs). False when no retransmission was pending.
inline int StateOf(Peer& peer) {
  qv::ReaderLock l(peer.handshake.mutex);
  return peer.handshake.state;
}

inline bool AdvanceToRetransmit(ManualClock& clock, Peer& peer) {
  auto due = peer.timers.retransmitHandshake->Deadline();
  if (!due) return false;
  auto now = clock.Mono();
  if (*due > now) clock.Advance(*due - now);
  return Eventually([&] {
    auto next = peer.timers.retransmitHandshake->Deadline();
    return (next && *next > *due) || peer.timers.zeroKeyMaterial->IsPending();
  });
}

}  // namespace qv::wireguard::testing
