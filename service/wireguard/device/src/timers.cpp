// The per-peer timer hooks of the handshake side: retransmission,
// keepalives, new handshakes, key expiry and rekeying.
#include "qv/wireguard/timers.h"

#include <fmt/format.h>

#include <random>

#include "qv/wireguard/device.h"
#include "qv/wireguard/noise_protocol.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {

// Events in the send and receive paths call the timers… methods, which arm or delete five Timers
// per peer, and the expired… functions run on the scheduler thread when a deadline passes. An
// expiry mostly sends something, and that send comes back through the hooks to arm the next
// deadline, so retries chain without a loop. timersInit must run before a hook can arm anything,
// since timersActive() is false until the Timers exist. The counters and flags shared by hooks and
// expiries are atomics, because both sides run on different threads.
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

// Holds peer.mutex only for this call, so it is free again before the caller goes on to send the
// initiation.
void ClearEndpointSrc(Peer& peer) {
  qv::MutexLock lock(peer.mutex);
  if (peer.endpoint) peer.endpoint->ClearSrc();
}

void expiredRetransmitHandshake(Peer& peer) {
  auto& t = peer.timers;
  // The count starts at 0 with the first initiation and goes up by one per retry. Values 0 to
  // kMaxTimerHandshakes each allow a retry, which makes kMaxTimerHandshakes + 2 sends with the
  // first one, the number logged.
  if (t.handshakeAttempts.load() > kMaxTimerHandshakes) {
    peer.device->log.Debug(fmt::format("{} - Handshake did not complete after {} attempts, giving up", peer.String(),
                                       kMaxTimerHandshakes + 2));
    if (peer.timersActive()) t.sendKeepalive->Del();
    peer.FlushNonceQueue();
    // A pending erasure keeps its earlier deadline; arming it again here would let old keys live
    // longer.
    if (peer.timersActive() && !t.zeroKeyMaterial->IsPending()) t.zeroKeyMaterial->Mod(kRejectAfterTimeKeys);
    return;
  }
  // The first retry finds 0, stores 1 and logs try 2. The initiation is then sent with isRetry
  // true, as false would zero this count and the limit would never be reached.
  uint32_t attempts = t.handshakeAttempts.fetch_add(1) + 1;
  peer.device->log.Debug(fmt::format("{} - Handshake did not complete after {} seconds, retrying (try {})",
                                     peer.String(), kRekeyTimeout.count(), attempts + 1));
  ClearEndpointSrc(peer);
  (void)peer.SendHandshakeInitiation(true);
}

void expiredSendKeepalive(Peer& peer) {
  peer.SendKeepalive();
  // Armed only after the send, because timersAnyAuthenticatedPacketSent deletes this same timer.
  // The exchange consumes the flag, so data that arrived during the wait earns one more keepalive,
  // not an endless series.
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
  // The interval may have been set to 0 after the timer was armed, so it is read again.
  if (peer.persistentKeepaliveInterval.load() != 0) peer.SendKeepalive();
}

}  // namespace

// A running peer is always in its device's table, so "the device has a peer"
// needs no look at the table (whose lock a stopping caller may hold).
bool Peer::timersActive() {
  // retransmitHandshake stands for all five Timers, which timersInit creates together.
  return isRunning.Get() && device != nullptr && timers.retransmitHandshake && device->isUp.Get();
}

void Peer::timersInit() {
  if (!timers.retransmitHandshake) {
    TimerScheduler& scheduler = *device->timers_;
    // An expiry keeps its peer alive while it runs, so the peer is never
    // destroyed (and its timers joined) under a lock the expiry waits for.
    auto expiry = [weak = weak_from_this()](void (*fn)(Peer&)) {
      // The weak pointer avoids a cycle: the peer owns the Timer, which owns this closure. If the
      // peer is already going, lock() yields null and the expiry does nothing.
      return [weak, fn] {
        if (auto self = weak.lock()) fn(*self);
      };
    };
    timers.retransmitHandshake = std::make_unique<Timer>(scheduler, expiry(expiredRetransmitHandshake));
    timers.sendKeepalive = std::make_unique<Timer>(scheduler, expiry(expiredSendKeepalive));
    timers.newHandshake = std::make_unique<Timer>(scheduler, expiry(expiredNewHandshake));
    timers.zeroKeyMaterial = std::make_unique<Timer>(scheduler, expiry(expiredZeroKeyMaterial));
    timers.persistentKeepalive = std::make_unique<Timer>(scheduler, expiry(expiredPersistentKeepalive));
  }
  // Reset on every call, while the Timers themselves are created once and reused after a stop.
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  timers.needAnotherKeepalive.store(false);
}

// DelSync waits for an expiry still holding its running lock. It does not bar later arming: a hook
// can do that as long as timersActive() is true.
void Peer::timersStop() {
  if (!timers.retransmitHandshake) return;
  timers.retransmitHandshake->DelSync();
  timers.sendKeepalive->DelSync();
  timers.newHandshake->DelSync();
  timers.zeroKeyMaterial->DelSync();
  timers.persistentKeepalive->DelSync();
}

void Peer::timersDataSent() {
  // Later sends do not move the deadline, so it counts from the first data sent since something
  // was last heard: sends at 0 s and 3 s still expire kNewHandshakeTimeout after 0 s.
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
  // The wait is never shorter than kRekeyTimeout, since TakeInitiationSlot would turn an earlier
  // retry away and nothing would arm this timer again.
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
  // Measured on the monotonic clock, as a wall clock step would distort the delay.
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(device->clock->Mono() - handshake.lastSentHandshake);
  stats.handshakeDelayNano.store(since.count());
}

void Peer::timersSessionDerived() {
  if (timersActive()) timers.zeroKeyMaterial->Mod(kRejectAfterTimeKeys);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint16_t interval = persistentKeepaliveInterval.load();
  // Each packet pushes the deadline back, so it expires only after a full interval without
  // traffic; 0 turns it off.
  if (interval > 0 && timersActive()) timers.persistentKeepalive->Mod(std::chrono::seconds(interval));
}

void Peer::keepKeyFreshSending() {
  auto kp = keypairs.Current();
  auto now = device->clock->Mono();
  // The initiator's age limit is separate from the one for either role, so that both ends need not
  // start a handshake at once. Calling this after every batch is cheap: TakeInitiationSlot drops
  // repeats within kRekeyTimeout.
  bool rekey = !kp || kp->sendNonce.load() > kRekeyAfterMessages ||
               (kp->isInitiator && now - kp->created > kRekeyAfterTime) || now - kp->created > kRekeyAnyRoleAfterTime;
  if (rekey) (void)SendHandshakeInitiation(false);
}

void Peer::keepKeyFreshReceiving() {
  if (timers.sentLastMinuteHandshake.load()) return;
  auto kp = keypairs.Current();
  if (kp && kp->isInitiator && device->clock->Mono() - kp->created > kRejectAfterTimeLastMinute) {
    // Set before sending, so packets received afterwards do not ask again, even if the send fails;
    // a completed handshake or timersInit clears it.
    timers.sentLastMinuteHandshake.store(true);
    (void)SendHandshakeInitiation(false);
  }
}

}  // namespace qv::wireguard
