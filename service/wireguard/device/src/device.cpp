// Lifecycle, peer table, free lists and logger of the protocol device.
#include "qv/wireguard/device.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "qv/service/logger.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {

// ---- logger ----

LogSink DefaultLogSink() {
  return [](std::string_view line) { qv::logger::Write("device", 0, line); };
}

std::string LogTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  localtime_r(&tv.tv_sec, &t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec));
  return buf;
}

Logger::Logger(LogSink sink, int level, std::string prefix) : sink_(std::move(sink)) {
  if (level >= 3) debug_ = "DEBUG: " + prefix;
  if (level >= 2) info_ = "INFO: " + prefix;
  if (level >= 1) error_ = "ERROR: " + prefix;
}

Logger NewLogger(LogSink sink, int level, const std::string& prefix) { return Logger(std::move(sink), level, prefix); }

// ---- creation ----

Result<qv::Thread> StartCountedTask(std::string name, WaitGroup& starting, WaitGroup& stopping,
                                    std::function<void()> body) {
  starting.Add(1);
  stopping.Add(1);
  auto started = qv::Thread::Start(std::move(name), [&starting, &stopping, body = std::move(body)] {
    starting.Done();
    body();
    stopping.Done();
  });
  if (!started.ok()) {
    starting.Done();
    stopping.Done();
  }
  return started;
}

qv::Error Device::StartTask(std::string name, std::function<void()> body) {
  auto started = StartCountedTask(std::move(name), state.starting, state.stopping, std::move(body));
  if (!started.ok()) return started.error();
  threads_.push_back(std::move(*started));
  return {};
}

// A device that cannot start all its tasks is closed again (the caller's TUN
// device with it) and its error returned.
Result<std::unique_ptr<Device>> NewDevice(std::unique_ptr<tun::TUNDevice> tunDevice, Logger log, int protocolMode,
                                          qv::Clock& clock, unsigned workers, EventCallback onEvent) {
  std::unique_ptr<Device> d(new Device());
  d->clock = &clock;
  d->onEvent_ = std::move(onEvent);
  d->protocolMode = protocolMode;
  d->useTCP.store(protocolMode == 1);
  d->log = std::move(log);
  d->tun.device = std::move(tunDevice);
  d->tunWatch.nudge = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // none: the TUN reader keeps the TUN
  auto mtu = d->tun.device->MTU();
  if (!mtu.ok()) {
    d->log.Error("Trouble determining MTU, assuming default:", mtu.error());
    d->tun.mtu.store(kDefaultMTU);
  } else {
    d->tun.mtu.store(*mtu);
  }
  d->timers_ = std::make_unique<TimerScheduler>(clock);
  if (qv::Error err = d->timers_->Start("wg-timers"); !err.ok()) return err.Wrap("start device");
  if (qv::Error err = d->rate.limiter.Init(); !err.ok()) return err.Wrap("start device");
  d->rate.underLoadUntil.store(0);
  d->indexTable.Init();
  d->allowedips.Reset();
  if (qv::Error err = d->StartThreads(workers); !err.ok()) return err.Wrap("start device");
  return d;
}

namespace {
// Processors this process may run on (a CPU set or a container's pinning
// counts), else the machine's.
unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

qv::Error Device::StartThreads(unsigned workers) {
  unsigned cpus = UsableProcessors();
  unsigned n = workers == kWorkersPerProcessor ? cpus : workers != 0 ? workers : std::min(kDefaultWorkers, cpus);
  qv::Error err;
  for (unsigned i = 0; i < n && err.ok(); ++i) {
    err = StartTask("wg-encrypt", [this] { RoutineEncryption(); });
    if (err.ok()) err = StartTask("wg-decrypt", [this] { RoutineDecryption(); });
    if (err.ok()) err = StartTask("wg-handshake", [this] { RoutineHandshake(); });
  }
  if (err.ok()) err = StartTask("wg-tun-reader", [this] { RoutineReadFromTUN(); });
  if (err.ok()) err = StartTask("wg-tun-events", [this] { RoutineTUNEventReader(); });
  state.starting.Wait();
  return err;
}

Device::~Device() {
  Close();
  threads_.clear();
  if (tunWatch.nudge >= 0) ::close(tunWatch.nudge);
}

// ---- state ----

qv::Error Device::Up() {
  if (isClosed.Get()) return qv::Error("device closed");
  isUp.Set(true);
  return UpdateState();
}

void Device::Down() {
  isUp.Set(false);
  (void)UpdateState();  // going down starts nothing; a failed close is logged
  RaiseEvent(kTunDown, std::any(this));
}

void Device::RaiseEvent(const char* name, const std::any& object) {
  if (onEvent_) onEvent_(name, object);
}

// A failed change to up leaves isUp false, so the next round takes the
// device down again: the transport closes and the peers started stop.
qv::Error Device::UpdateState() {
  qv::Error first;
  for (;;) {
    if (state.changing.Swap(true)) return first;  // the running change picks up the new wish
    qv::MutexLock lock(state.mutex);
    bool want = isUp.Get();
    if (want == state.current) {
      state.changing.Set(false);
      return first;
    }
    qv::Error err = ApplyState(want);
    if (first.ok()) first = err;
    state.current = want;
    state.changing.Set(false);
  }
}

qv::Error Device::ApplyState(bool up) {
  if (up) {
    if (qv::Error err = BindUpdate(); !err.ok()) {
      log.Error("Unable to update bind:", err);
      isUp.Set(false);
      return err.Wrap("update bind");
    }
    qv::ReaderLock lock(peers.mutex);
    for (auto& [key, peer] : peers.keyMap) {
      if (qv::Error err = peer->Start(); !err.ok()) {
        log.Error(peer->String(), "- Failed to start:", err);
        isUp.Set(false);
        return err.Wrap("start " + peer->String());
      }
    }
    return {};
  }
  if (qv::Error err = BindClose(); !err.ok()) log.Error("Bind close failed:", err);
  qv::ReaderLock lock(peers.mutex);
  for (auto& [key, peer] : peers.keyMap) peer->Stop();
  return {};
}

void Device::Close() {
  if (isClosed.Swap(true)) return;
  {
    qv::MutexLock l(tunWatch.mu);  // a parked TUN reader sees the close at once
  }
  tunWatch.handedBack.notify_all();
  state.starting.Wait();
  log.Info("Device closing");
  state.changing.Set(true);
  qv::MutexLock lock(state.mutex);
  if (qv::Error err = tun.device->Close(); !err.ok()) log.Error("Failed to close TUN device:", err);
  if (qv::Error err = BindClose(); !err.ok()) log.Error("Bind close failed:", err);
  RemoveAllPeers();
  isUp.Set(false);
  signals.stop.store(true);
  queue.encryption.Close();
  queue.decryption.Close();
  queue.handshake.Close();
  log.Info("Device stopping wait");
  state.stopping.Wait();
  threads_.clear();
  FlushPacketQueues();
  rate.limiter.Close();
  if (timers_) timers_->Stop();  // after the peers, whose timers are stopped
  state.changing.Set(false);
  log.Info("Interface closed");
  {
    qv::MutexLock l(closeMu_);
    closeDone_ = true;
  }
  closeCv_.notify_all();
}

void Device::Wait() {
  qv::MutexLock l(closeMu_);
  while (!closeDone_) closeCv_.wait(closeMu_);
}

bool Device::IsUnderLoad() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Mono().time_since_epoch()).count();
  if (queue.handshake.Size() >= kQueueSize / 8) {
    rate.underLoadUntil.store(now + 1'000'000'000);
    return true;
  }
  return rate.underLoadUntil.load() > now;
}

// ---- keys and peers ----

qv::Error Device::SetPrivateKey(const NoisePrivateKey& key) {
  std::vector<PeerPtr> removed;
  {
    qv::MutexLock idLock(staticIdentity.mutex);
    qv::MutexLock peerLock(peers.mutex);
    NoisePublicKey pub = key.PublicKey();
    for (auto it = peers.keyMap.begin(); it != peers.keyMap.end();) {
      bool same;
      {
        qv::ReaderLock hs(it->second->handshake.mutex);
        same = it->second->handshake.remoteStatic.Equals(pub);
      }
      if (same) {
        removed.push_back(it->second);
        allowedips.RemoveByPeer(it->second.get());
        it = peers.keyMap.erase(it);
      } else {
        ++it;
      }
    }
    staticIdentity.privateKey = key;
    staticIdentity.publicKey = pub;
    cookieChecker.Init(pub, *clock);
    bool zero = key.IsZero();
    for (auto it = peers.keyMap.begin(); it != peers.keyMap.end();) {
      Peer& p = *it->second;
      bool dead;
      {
        qv::MutexLock hs(p.handshake.mutex);
        if (zero) {
          p.handshake.precomputedStaticStatic.fill(0);
        } else {
          p.handshake.precomputedStaticStatic = key.SharedSecret(p.handshake.remoteStatic);
        }
        dead = KeyIsZero(p.handshake.precomputedStaticStatic);
      }
      if (dead) {
        removed.push_back(it->second);
        allowedips.RemoveByPeer(it->second.get());
        it = peers.keyMap.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Stopped without the table locks: a stopping peer's tasks may still need
  // the identity lock (a handshake in flight) before they can end.
  for (auto& p : removed) p->Stop();
  return {};
}

void Device::ForEachPeer(const std::function<void(Peer&)>& fn) {
  qv::ReaderLock lock(peers.mutex);
  for (auto& [key, peer] : peers.keyMap) fn(*peer);
}

std::vector<PeerStatistics> Device::Statistics() {
  std::vector<PeerStatistics> all;
  qv::ReaderLock lock(peers.mutex);
  all.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) {
    PeerStatistics s;
    s.publicKey = key;
    {
      qv::ReaderLock l(peer->mutex);
      if (peer->endpoint) s.endpoint = peer->endpoint->DstToString();
    }
    s.rxBytes = peer->stats.rxBytes.load();
    s.txBytes = peer->stats.txBytes.load();
    s.lastHandshakeNano = peer->stats.lastHandshakeNano.load();
    s.handshakeDelayNano = peer->stats.handshakeDelayNano.load();
    all.push_back(std::move(s));
  }
  return all;
}

bool Device::AllowHandshakeFrom(const conn::IPAddr& src) {
  return rate.limiter.Allow(std::span<const uint8_t>(src.bytes.data(), src.len));
}

NoisePublicKey Device::PublicKey() {
  qv::ReaderLock lock(staticIdentity.mutex);
  return staticIdentity.publicKey;
}

Result<PeerPtr> Device::NewPeer(const NoisePublicKey& pk) {
  if (isClosed.Get()) return qv::Error("device closed");
  qv::ReaderLock idLock(staticIdentity.mutex);
  qv::MutexLock peerLock(peers.mutex);
  if (peers.keyMap.size() >= kMaxPeers) return qv::Error("too many peers");
  auto peer = std::make_shared<Peer>(this);
  peer->cookieGenerator.Init(pk, *clock);
  if (peers.keyMap.count(pk) != 0) return qv::Error("adding existing peer");
  peers.keyMap.emplace(pk, peer);
  {
    qv::MutexLock hs(peer->handshake.mutex);
    peer->handshake.remoteStatic = pk;
    if (staticIdentity.privateKey.IsZero()) {
      peer->handshake.precomputedStaticStatic.fill(0);
    } else {
      peer->handshake.precomputedStaticStatic = staticIdentity.privateKey.SharedSecret(pk);
    }
  }
  if (isUp.Get()) {
    if (qv::Error err = peer->Start(); !err.ok()) {
      peers.keyMap.erase(pk);
      return err.Wrap("start peer");
    }
  }
  return peer;
}

PeerPtr Device::LookupPeer(const NoisePublicKey& pk) {
  qv::ReaderLock lock(peers.mutex);
  auto it = peers.keyMap.find(pk);
  return it == peers.keyMap.end() ? nullptr : it->second;
}

size_t Device::PeerCount() {
  qv::ReaderLock lock(peers.mutex);
  return peers.keyMap.size();
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  PeerPtr peer;
  {
    qv::MutexLock lock(peers.mutex);
    auto it = peers.keyMap.find(pk);
    if (it == peers.keyMap.end()) return;
    peer = it->second;
    allowedips.RemoveByPeer(peer.get());
    peers.keyMap.erase(it);
  }
  peer->Stop();
}

void Device::RemoveAllPeers() {
  std::map<NoisePublicKey, PeerPtr> old;
  {
    qv::MutexLock lock(peers.mutex);
    for (auto& [key, peer] : peers.keyMap) allowedips.RemoveByPeer(peer.get());
    old.swap(peers.keyMap);
  }
  for (auto& [key, peer] : old) peer->Stop();
}

void Device::FlushPacketQueues() {
  // Dropped, their owners find them when they get to them.
  while (auto e = queue.encryption.TryTake()) {
    QueueOutboundElement* elem = *e;
    elem->Drop();
    WorkerDone(std::span(&elem, 1), 0);
  }
  while (auto e = queue.decryption.TryTake()) {
    QueueInboundElement* elem = *e;
    elem->Drop();
    WorkerDone(std::span(&elem, 1), 0);
  }
  while (auto e = queue.handshake.TryTake()) PutMessageBuffer(e->buffer);
}

// ---- free lists ----

namespace {

// Fields both element kinds share, as a fresh element has them.
template <class E>
void ResetElement(E* e) {
  e->dropped.store(0);
  e->mutex.Reset();
  e->buffer = nullptr;
  e->packet = nullptr;
  e->packetLen = 0;
}

}  // namespace

MessageBuffer* Device::GetMessageBuffer() { return pool.messageBuffers.Get(&signals.stop); }

namespace {
void ResetInbound(QueueInboundElement* e) {
  ResetElement(e);
  e->counter = 0;
  e->checksumsValid = false;
}
}  // namespace

QueueInboundElement* Device::GetInboundElement() {
  QueueInboundElement* e = pool.inboundElements.Get(&signals.stop);
  if (e == nullptr) return nullptr;
  ResetInbound(e);
  return e;
}

size_t Device::GetInboundElements(std::span<QueueInboundElement*> out) {
  size_t n = pool.inboundElements.GetMany(out, &signals.stop);
  if (n < out.size()) {
    pool.inboundElements.PutMany(out.first(n));
    return 0;
  }
  for (QueueInboundElement* e : out) ResetInbound(e);
  return n;
}

namespace {
// What an element drops when it goes back to its pool (its buffer aside).
void ClearInbound(QueueInboundElement* e) {
  e->keypair.reset();
  e->endpoint.reset();
}
void ClearOutbound(QueueOutboundElement* e) {
  e->keypair.reset();
  e->peer = nullptr;
}
}  // namespace

void Device::PutInboundElement(QueueInboundElement* e) {
  if (e->buffer != nullptr) PutMessageBuffer(e->buffer);
  e->buffer = nullptr;
  ClearInbound(e);
  pool.inboundElements.Put(e);
}

namespace {
// Gives the elements and their buffers back to their pools a piece at a
// time, one lock per pool and piece.
template <class E, class Clear>
void PutElements(std::span<E* const> elems, Pool<MessageBuffer>& buffers, Pool<E>& pool, Clear clear) {
  constexpr size_t kPiece = 128;
  MessageBuffer* bufs[kPiece];
  for (size_t at = 0; at < elems.size(); at += kPiece) {
    auto piece = elems.subspan(at, std::min(kPiece, elems.size() - at));
    size_t nb = 0;
    for (E* e : piece) {
      if (e->buffer != nullptr) bufs[nb++] = e->buffer;
      e->buffer = nullptr;
      clear(e);
    }
    buffers.PutMany(std::span<MessageBuffer* const>(bufs, nb));
    pool.PutMany(piece);
  }
}
}  // namespace

void Device::PutInboundElements(std::span<QueueInboundElement* const> elems) {
  PutElements(elems, pool.messageBuffers, pool.inboundElements, ClearInbound);
}

void Device::PutOutboundElements(std::span<QueueOutboundElement* const> elems) {
  PutElements(elems, pool.messageBuffers, pool.outboundElements, ClearOutbound);
}

namespace {
void ResetOutbound(QueueOutboundElement* e) {
  ResetElement(e);
  e->nonce = 0;
  e->checksum = {};
  e->peer = nullptr;
}
}  // namespace

QueueOutboundElement* Device::GetOutboundElement() {
  QueueOutboundElement* e = pool.outboundElements.Get(&signals.stop);
  if (e == nullptr) return nullptr;
  ResetOutbound(e);
  return e;
}

void Device::PutOutboundElement(QueueOutboundElement* e) {
  if (e->buffer != nullptr) PutMessageBuffer(e->buffer);
  e->buffer = nullptr;
  ClearOutbound(e);
  pool.outboundElements.Put(e);
}

size_t Device::GetMessageBuffers(std::span<MessageBuffer*> out) {
  size_t n = pool.messageBuffers.GetMany(out, &signals.stop);
  if (n == out.size()) return n;
  pool.messageBuffers.PutMany(out.first(n));
  return 0;
}

bool Device::NewOutboundElements(std::span<QueueOutboundElement*> out) {
  MessageBuffer* bufs[kPathBatch];
  for (size_t at = 0; at < out.size(); at += kPathBatch) {
    auto piece = out.subspan(at, std::min(kPathBatch, out.size() - at));
    size_t n = pool.outboundElements.GetMany(piece, &signals.stop);
    if (n < piece.size() || GetMessageBuffers(std::span(bufs, n)) < n) {
      pool.outboundElements.PutMany(piece.first(n));
      PutOutboundElements(out.first(at));  // the pieces before, whole
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      ResetOutbound(piece[i]);
      piece[i]->buffer = bufs[i];
    }
  }
  return true;
}

size_t Device::TryNewOutboundElements(std::span<QueueOutboundElement*> out) {
  static const std::atomic<bool> kNoWait{true};  // the pools give what is free and return
  MessageBuffer* bufs[kPathBatch];
  out = out.first(std::min(out.size(), kPathBatch));
  size_t n = pool.outboundElements.GetMany(out, &kNoWait);
  size_t b = pool.messageBuffers.GetMany(std::span(bufs, n), &kNoWait);
  pool.outboundElements.PutMany(out.subspan(b, n - b));
  for (size_t i = 0; i < b; ++i) {
    ResetOutbound(out[i]);
    out[i]->buffer = bufs[i];
  }
  return b;
}

QueueOutboundElement* Device::NewOutboundElement() {
  QueueOutboundElement* e = GetOutboundElement();
  if (e == nullptr) return nullptr;
  e->buffer = GetMessageBuffer();
  if (e->buffer == nullptr) {
    PutOutboundElement(e);
    return nullptr;
  }
  return e;
}

}  // namespace qv::wireguard
