// Per-peer timers, handshake initiation and response sending, rekeying and
// the switch from UDP to TCP of protocol mode 2.
#include "qv/wireguard/timers.h"

#include <fmt/format.h>

#include <random>

#include "qv/wireguard/device.h"
#include "qv/wireguard/noise_protocol.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {

// ---- Timer -----------------------------------------------------------------

struct Timer::State {
  explicit State(Clock& c, std::function<void()> f) : clock(c), fn(std::move(f)) {}
  Clock& clock;
  std::function<void()> fn;
  mutable std::mutex mu;  // the modifying lock; also guards the wait state
  std::condition_variable cv;
  std::mutex running;  // held while an expiry runs (until it calls ReleaseRunning)
  bool pending = false;
  bool armed = false;
  bool stop = false;
  Clock::MonoTime deadline{};
  std::optional<Context> sleeping;  // cancelled to wake the thread early
  Clock::MonoTime sleepingUntil{};
};

Timer::Timer(Clock& clock, std::function<void()> expiry) : s_(std::make_shared<State>(clock, std::move(expiry))) {
  thread_ = std::thread([s = s_] {
    SetThreadName("wg-timer");
    Loop(s);
  });
}

Timer::~Timer() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
    s_->pending = false;
    if (s_->sleeping) s_->sleeping->Cancel();
  }
  s_->cv.notify_all();
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Destroyed from its own expiry: the thread holds the state and ends by
    // itself right after the expiry returns.
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void Timer::Loop(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  while (!s->stop) {
    if (!s->armed) {
      s->cv.wait(lock);
      continue;
    }
    auto now = s->clock.Mono();
    if (now >= s->deadline) {
      s->armed = false;
      lock.unlock();
      Fire(*s);
      lock.lock();
      continue;
    }
    Context ctx = Context::Background();
    s->sleeping = ctx;
    s->sleepingUntil = s->deadline;
    auto wait = s->deadline - now;
    lock.unlock();
    s->clock.Sleep(wait, ctx);
    lock.lock();
    s->sleeping.reset();
  }
}

namespace {
// The running lock of the expiry that runs on this thread, if any.
thread_local std::unique_lock<std::mutex>* tl_running = nullptr;
}  // namespace

void Timer::Fire(State& s) {
  std::unique_lock run(s.running);
  {
    std::lock_guard lock(s.mu);
    if (!s.pending || s.stop) return;
    s.pending = false;
  }
  tl_running = &run;
  s.fn();
  tl_running = nullptr;
}

void Timer::ReleaseRunning() {
  if (tl_running != nullptr && tl_running->owns_lock()) tl_running->unlock();
}

void Timer::Mod(std::chrono::nanoseconds d) {
  std::lock_guard lock(s_->mu);
  s_->pending = true;
  s_->armed = true;
  s_->deadline = s_->clock.Mono() + d;
  // A later deadline is picked up when the current sleep ends; only an
  // earlier one needs to wake the thread.
  if (s_->sleeping && s_->deadline < s_->sleepingUntil) s_->sleeping->Cancel();
  s_->cv.notify_one();
}

void Timer::Del() {
  std::lock_guard lock(s_->mu);
  s_->pending = false;
  s_->armed = false;
}

void Timer::DelSync() {
  Del();
  std::lock_guard run(s_->running);
  Del();
}

bool Timer::IsPending() const {
  std::lock_guard lock(s_->mu);
  return s_->pending;
}

std::optional<Clock::MonoTime> Timer::Deadline() const {
  std::lock_guard lock(s_->mu);
  if (!s_->pending) return std::nullopt;
  return s_->deadline;
}

std::chrono::milliseconds RetransmitJitter() {
  static std::mutex mu;
  static std::minstd_rand rng(std::random_device{}());
  std::lock_guard lock(mu);
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kRekeyTimeoutJitterMaxMs - 1)(rng));
}

// ---- hooks ------------------------------------------------------------------

namespace {

int64_t UnixNanos(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void ClearEndpointSrc(Peer& peer) {
  qv::MutexLock lock(peer.mutex);
  if (peer.endpoint) peer.endpoint->ClearSrc();
}

void expiredRetransmitHandshake(Peer& peer) {
  auto& t = peer.timers;
  if (t.handshakeAttempts.load() > kMaxTimerHandshakes) {
    peer.device->log.Debug(fmt::format("{} - Handshake did not complete after {} attempts, giving up", peer.String(),
                                       kMaxTimerHandshakes + 2));
    if (peer.timersActive()) t.sendKeepalive->Del();
    peer.FlushNonceQueue();
    if (peer.timersActive() && !t.zeroKeyMaterial->IsPending()) t.zeroKeyMaterial->Mod(kRejectAfterTimeKeys);
    return;
  }
  uint32_t attempts = t.handshakeAttempts.fetch_add(1) + 1;
  peer.device->log.Debug(fmt::format("{} - Handshake did not complete after {} seconds, retrying (try {})",
                                     peer.String(), kRekeyTimeout.count(), attempts + 1));
  ClearEndpointSrc(peer);
  (void)peer.SendHandshakeInitiation(true);
}

void expiredSendKeepalive(Peer& peer) {
  peer.SendKeepalive();
  if (peer.timers.needAnotherKeepalive.exchange(false) && peer.timersActive()) {
    peer.timers.sendKeepalive->Mod(kKeepaliveTimeout);
  }
}

void expiredNewHandshake(Peer& peer) {
  peer.device->log.Debug(fmt::format("{} - Retrying handshake because we stopped hearing back after {} seconds",
                                     peer.String(), std::chrono::seconds(kNewHandshakeTimeout).count()));
  ClearEndpointSrc(peer);
  (void)peer.SendHandshakeInitiation(false);
}

void expiredZeroKeyMaterial(Peer& peer) {
  peer.device->log.Debug(fmt::format("{} - Removing all keys, since we haven't received a new one in {} seconds",
                                     peer.String(), std::chrono::seconds(kRejectAfterTimeKeys).count()));
  peer.ZeroAndFlushAll();
}

void expiredPersistentKeepalive(Peer& peer) {
  if (peer.persistentKeepaliveInterval.load() != 0) peer.SendKeepalive();
}

}  // namespace

// A running peer is always in its device's table, so "the device has a peer"
// needs no look at the table (whose lock a stopping caller may hold).
bool Peer::timersActive() {
  return isRunning.Get() && device != nullptr && timers.retransmitHandshake && device->isUp.Get();
}

void Peer::timersInit() {
  if (!timers.retransmitHandshake) {
    Clock& clock = *device->clock;
    // An expiry keeps its peer alive while it runs, so the peer is never
    // destroyed (and its timers joined) under a lock the expiry waits for.
    auto expiry = [weak = weak_from_this()](void (*fn)(Peer&)) {
      return [weak, fn] {
        if (auto self = weak.lock()) fn(*self);
      };
    };
    timers.retransmitHandshake = std::make_unique<Timer>(clock, expiry(expiredRetransmitHandshake));
    timers.sendKeepalive = std::make_unique<Timer>(clock, expiry(expiredSendKeepalive));
    timers.newHandshake = std::make_unique<Timer>(clock, expiry(expiredNewHandshake));
    timers.zeroKeyMaterial = std::make_unique<Timer>(clock, expiry(expiredZeroKeyMaterial));
    timers.persistentKeepalive = std::make_unique<Timer>(clock, expiry(expiredPersistentKeepalive));
  }
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  timers.needAnotherKeepalive.store(false);
}

void Peer::timersStop() {
  if (!timers.retransmitHandshake) return;
  timers.retransmitHandshake->DelSync();
  timers.sendKeepalive->DelSync();
  timers.newHandshake->DelSync();
  timers.zeroKeyMaterial->DelSync();
  timers.persistentKeepalive->DelSync();
}

void Peer::timersDataSent() {
  if (timersActive() && !timers.newHandshake->IsPending()) timers.newHandshake->Mod(kNewHandshakeTimeout);
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!timers.sendKeepalive->IsPending()) {
    timers.sendKeepalive->Mod(kKeepaliveTimeout);
  } else {
    timers.needAnotherKeepalive.store(true);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) timers.sendKeepalive->Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) timers.newHandshake->Del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) timers.retransmitHandshake->Mod(kRekeyTimeout + RetransmitJitter());
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) timers.retransmitHandshake->Del();
  timers.handshakeAttempts.store(0);
  timers.handshakeSendTimes.store(0);
  timers.handshakeUDPTriedTimes.store(0);
  timers.sentLastMinuteHandshake.store(false);
  connected.store(true);
  int64_t nowNano = UnixNanos(device->clock->Now());
  stats.lastHandshakeNano.store(nowNano);
  qv::ReaderLock lock(handshake.mutex);
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(device->clock->Mono() - handshake.lastSentHandshake);
  stats.handshakeDelayNano.store(since.count());
}

void Peer::timersSessionDerived() {
  if (timersActive()) timers.zeroKeyMaterial->Mod(kRejectAfterTimeKeys);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint16_t interval = persistentKeepaliveInterval.load();
  if (interval > 0 && timersActive()) timers.persistentKeepalive->Mod(std::chrono::seconds(interval));
}

// ---- sending handshakes ----------------------------------------------------

namespace {

// The 2 s rule: true (and the send time taken) when this side may send an
// initiation now.
bool TakeInitiationSlot(Peer& peer) {
  Clock& clock = *peer.device->clock;
  {
    qv::ReaderLock r(peer.handshake.mutex);
    if (clock.Mono() - peer.handshake.lastSentHandshake < kRekeyTimeout) return false;
  }
  qv::MutexLock w(peer.handshake.mutex);
  auto now = clock.Mono();
  if (now - peer.handshake.lastSentHandshake < kRekeyTimeout) return false;
  peer.handshake.lastSentHandshake = now;
  return true;
}

// Protocol mode 2: after enough unanswered initiations over UDP the device
// moves to TCP for good.
void CountTowardsFallback(Peer& peer) {
  Device& device = *peer.device;
  if (device.ProtocolMode() != 2 || device.UsingTCP()) return;
  uint32_t n = peer.timers.handshakeUDPTriedTimes.fetch_add(1) + 1;
  bool switchNow = false;
  if (peer.connected.load()) {
    if (peer.networkIsDown.load()) {
      peer.timers.handshakeUDPTriedTimes.store(0);
    } else {
      switchNow = n == kFallbackAfterConnected;
    }
  } else {
    switchNow = n == kFallbackAfterNeverConnected;
  }
  if (!switchNow) return;
  if (Error err = device.SwitchToTCP(); !err.ok()) device.log.Error("Failed to switch to TCP:", err);
}

}  // namespace

Error Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) timers.handshakeAttempts.store(0);
  if (!TakeInitiationSlot(*this)) return Error();
  // From here on the device's identity, peer table and transport locks are
  // taken; whoever stops this peer may hold them while waiting for a timer
  // expiry (DelSync), so an expiry stops counting as running here.
  Timer::ReleaseRunning();
  CountTowardsFallback(*this);

  uint32_t k = timers.handshakeSendTimes.fetch_add(1);
  device->log.Debug(String(), fmt::format("- Sending handshake initiation ({})", k));
  auto msg = CreateMessageInitiation(*device, *this);
  if (!msg.ok()) {
    device->log.Error(String(), "- Failed to create initiation message:", msg.error());
    return msg.error();
  }
  auto packet = msg->Marshal();
  cookieGenerator.AddMacs(packet);
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  Error err = SendBuffer(packet);
  if (!err.ok()) device->log.Error(String(), "- Failed to send handshake initiation", err);
  timersHandshakeInitiated();
  return err;
}

Error Peer::SendHandshakeResponse() {
  {
    qv::MutexLock w(handshake.mutex);
    handshake.lastSentHandshake = device->clock->Mono();
  }
  device->log.Debug(String(), "- Sending handshake response");
  auto msg = CreateMessageResponse(*device, *this);
  if (!msg.ok()) {
    device->log.Error(String(), "- Failed to create response message:", msg.error());
    return msg.error();
  }
  auto packet = msg->Marshal();
  cookieGenerator.AddMacs(packet);
  if (auto err = BeginSymmetricSession(); !err.ok()) {
    device->log.Error(String(), "- Failed to derive keypair:", err);
    return err;
  }
  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  Error err = SendBuffer(packet);
  if (!err.ok()) device->log.Error(String(), "- Failed to send handshake response", err);
  return err;
}

void Peer::keepKeyFreshSending() {
  auto kp = keypairs.Current();
  auto now = device->clock->Mono();
  bool rekey = !kp || kp->sendNonce.load() > kRekeyAfterMessages ||
               (kp->isInitiator && now - kp->created > kRekeyAfterTime) || now - kp->created > kRekeyAnyRoleAfterTime;
  if (rekey) (void)SendHandshakeInitiation(false);
}

void Peer::keepKeyFreshReceiving() {
  if (timers.sentLastMinuteHandshake.load()) return;
  auto kp = keypairs.Current();
  if (kp && kp->isInitiator && device->clock->Mono() - kp->created > kRejectAfterTimeLastMinute) {
    timers.sentLastMinuteHandshake.store(true);
    (void)SendHandshakeInitiation(false);
  }
}

}  // namespace qv::wireguard
