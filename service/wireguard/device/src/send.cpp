// Outgoing packets: TUN reader → nonce task → encryption workers →
// sequential sender (batches to the transport), with the element lock keeping
// each peer's order; and
// sending the handshake messages.
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "qv/wireguard/dns_proxy.h"
#include "qv/wireguard/keypair.h"
#include "qv/wireguard/noise_protocol.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {

size_t PaddedSize(size_t len, int32_t mtu) {
  if (mtu <= 0) return len;
  size_t m = static_cast<size_t>(mtu);
  size_t r = len % m;
  size_t p = (r + 15) / 16 * 16;
  if (p > m) p = m;
  p = std::min(p, kMaxContentSize);  // header, padding and tag fit one buffer
  return std::max(len, p);
}

void Device::AddToNonceQueue(Peer& peer, QueueOutboundElement* elem) {
  // With a key to send on, a full queue holds the TUN reader back (TCP slows
  // down on its own, where a dropped packet costs a retransmission). While a
  // handshake is awaited nothing drains the queue: the newest packet gets in
  // and the oldest waiting one makes room.
  auto& nonce = *peer.queue.nonce;
  for (;;) {
    if (nonce.Offer(elem)) return;
    if (nonce.Closed() || !peer.isRunning.Get()) {
      PutOutboundElement(elem);
      return;
    }
    if (!peer.packetInNonceQueueIsAwaitingKey.Get()) {
      if (nonce.PutFor(elem, std::chrono::milliseconds(10))) return;
      continue;  // look at the key state again
    }
    if (auto old = nonce.TryTake()) PutOutboundElement(*old);
  }
}

void Device::AddToNonceQueue(Peer& peer, std::span<QueueOutboundElement*> elems) {
  size_t done = peer.queue.nonce->OfferAll(elems);  // the common case: room for all
  for (; done < elems.size(); ++done) AddToNonceQueue(peer, elems[done]);
}

void Device::AddToOutboundAndEncryptionQueues(Peer& peer, std::span<QueueOutboundElement*> elems) {
  // A lone packet (nothing behind it, workers idle) is sealed here, and
  // sent here too while the sender sleeps with nothing queued (only the
  // holder of the peer's staging lock queues for it, so nothing sent before
  // can be overtaken): thread hops cost ping-like traffic most of its time.
  if (elems.size() == 1 && peer.queue.nonce->Size() == 0 && queue.encryption.Size() == 0) {
    SealElement(elems[0]);
    elems[0]->mutex.Unlock();
    if (peer.queue.outbound->ConsumerIdle()) {
      peer.SendSealed(elems);
    } else if (!peer.queue.outbound->Put(elems[0])) {
      PutOutboundElement(elems[0]);
    }
    return;
  }
  QueueForOwnerThenWorkers(queue.encryption, *peer.queue.outbound, elems,
                           [this](QueueOutboundElement* e) { PutOutboundElement(e); });
}

namespace {
// Packets the TUN reader takes per call and the nonce task per wake-up: a
// whole large segment, so that its packets leave together.
constexpr size_t kReadBatch = kPathBatch;
constexpr size_t kNonceBatch = kPathBatch;
// The TUN reader's longest wait before it looks again (a closing device
// wakes it at once).
constexpr auto kTunWait = std::chrono::seconds(1);
// How long the TUN stays quiet after a lone packet before the reader hands
// it to the watcher (tunWatch): longer than the gaps within a burst.
constexpr auto kQuietBeforeHandOver = std::chrono::milliseconds(2);
}  // namespace

void Device::StageOutbound(Peer& peer, std::span<QueueOutboundElement*> elems) {
  // With nothing waiting in the nonce queue and a key to send on, the
  // packets are numbered and queued for sealing here, as the nonce task
  // would: one hand-off (and wake-up) less per batch. Checked again under
  // the lock: whatever was queued before has then been sent on by whoever
  // took it, so nothing overtakes it.
  if (peer.queue.nonce->Size() == 0) {
    qv::MutexLock lock(peer.staging);
    std::shared_ptr<Keypair> kp;
    if (peer.queue.nonce->Size() == 0 && peer.UsableKeypair(kp)) {
      peer.SendStaged(kp, elems);
      return;
    }
  }
  AddToNonceQueue(peer, elems);
}

Peer* Device::RouteFromTUN(QueueOutboundElement* elem, size_t size, RouteCache& cache) {
  if (size == 0 || size > kMaxContentSize) return nullptr;
  uint8_t* packet = elem->buffer->data() + kMessageTransportOffsetContent;
  int version = packet[0] >> 4;
  if ((version == 4 && size < 20) || (version == 6 && size < 40)) return nullptr;
  if (version != 4 && version != 6) {
    log.Debug("Received packet with unknown IP version");
    return nullptr;
  }
  const uint8_t* dst = version == 4 ? packet + 16 : packet + 24;
  size_t dstLen = version == 4 ? 4 : 16;
  if (cache.version != version || std::memcmp(cache.dst.data(), dst, dstLen) != 0) {
    cache.peer = version == 4 ? allowedips.LookupIPv4(std::span<const uint8_t, 4>(dst, 4))
                              : allowedips.LookupIPv6(std::span<const uint8_t, 16>(dst, 16));
    cache.version = version;
    std::memcpy(cache.dst.data(), dst, dstLen);
  }
  Peer* peer = cache.peer.get();
  if (peer == nullptr) return nullptr;
  if (dnsProxy.on.load()) {
    auto answered = DnsProxyProcess(std::span<const uint8_t>(packet, size), version);
    if (!answered.ok()) {
      log.Debug("Fail to deal dns proxy process", answered.error());
    } else if (*answered) {
      log.Debug("Hijack dns req success, no need send to dns derver");
      return nullptr;
    }
  }
  if (!peer->isRunning.Get()) return nullptr;
  if (peer->packetInNonceQueueIsAwaitingKey.Get()) {
    (void)peer->SendHandshakeInitiation(false);  // logs its own failure; the timers retry
  }
  elem->packet = packet;
  elem->packetLen = size;
  return peer;
}

void Device::HandOnFromTUN(std::span<QueueOutboundElement*> elems, const size_t* sizes,
                           const tun::PartialChecksum* partial, size_t count) {
  // Consecutive packets of one peer go to its queue together.
  QueueOutboundElement* group[kReadBatch];
  RouteCache route;
  PeerPtr peer;
  size_t n = 0;
  auto handOn = [&] {
    if (n > 0) StageOutbound(*peer, std::span(group, n));
    n = 0;
  };
  for (size_t i = 0; i < count; ++i) {
    Peer* to = RouteFromTUN(elems[i], sizes[i], route);
    if (to == nullptr) continue;
    elems[i]->checksum = partial[i];
    if (to != peer.get()) {
      handOn();
      peer = route.peer;
    }
    group[n++] = elems[i];
    elems[i] = nullptr;
  }
  handOn();
}

void Device::RoutineReadFromTUN() {
  log.Debug("Routine: TUN reader - started");
  QueueOutboundElement* elems[kReadBatch] = {};
  uint8_t* bufs[kReadBatch];
  size_t sizes[kReadBatch];
  tun::PartialChecksum partial[kReadBatch];
  QueueOutboundElement* fresh[kReadBatch];
  size_t last = 0;  // packets in the last batch read
  for (;;) {
    // The slots the last batch used are refilled in one take.
    size_t missing = 0;
    for (QueueOutboundElement* e : elems) missing += e == nullptr ? 1 : 0;
    if (!NewOutboundElements(std::span(fresh, missing))) break;  // closing
    for (size_t i = 0, k = 0; i < kReadBatch; ++i) {
      if (elems[i] == nullptr) elems[i] = fresh[k++];
      bufs[i] = elems[i]->buffer->data();
    }
    // Checksums the TUN leaves are summed by the workers, next to sealing:
    // off this task, and on data the seal reads anyway. The wait is outside
    // the lock, so that a receive task may take an answer meanwhile.
    auto readBatch = [&]() -> Result<size_t> {
      if (qv::Error failed = TakeReadError(); !failed.ok()) return failed;  // met by a receive task
      qv::MutexLock lock(tun.reading);
      auto n = tun.device->TryReadBatchPartial(bufs, kMaxMessageSize, kMessageTransportOffsetContent, sizes, partial);
      if (n.ok()) HandOnFromTUN(elems, sizes, partial, *n);
      return n;
    };
    Result<size_t> got = readBatch();
    if (got.ok() && *got > 0) {
      last = *got;
      continue;
    }
    qv::Error err = got.error();
    if (err.ok() && last <= 1) {
      // Lone traffic: after a short quiet spell the TUN goes to the watcher.
      auto more = tun.device->WaitReadable(kQuietBeforeHandOver);
      if (more.ok() && *more) continue;
      auto parked = more.ok() ? ParkWhileDelegated() : Result<bool>(more.error());
      if (parked.ok() && *parked) continue;
      err = parked.error();
    }
    if (err.ok()) err = tun.device->WaitReadable(kTunWait).error();
    if (!err.ok()) {
      if (!isClosed.Get()) {
        log.Error("Failed to read packet from TUN device:", err);
        RaiseEvent(kTunDown, std::any(this));
      }
      break;
    }
  }
  for (QueueOutboundElement* e : elems) {
    if (e != nullptr) PutOutboundElement(e);
  }
  log.Debug("Routine: TUN reader - stopped");
}

size_t Device::ReadTUNHere(size_t max) {
  QueueOutboundElement* elems[kWatchBatch];
  max = std::min(max, kWatchBatch);
  size_t have = TryNewOutboundElements(std::span(elems, max));
  if (have == 0) return max;
  uint8_t* bufs[kWatchBatch];
  size_t sizes[kWatchBatch];
  tun::PartialChecksum partial[kWatchBatch];
  for (size_t i = 0; i < have; ++i) bufs[i] = elems[i]->buffer->data();
  auto got = tun.device->TryReadBatchPartial(std::span(bufs, have), kMaxMessageSize, kMessageTransportOffsetContent,
                                             std::span(sizes, have), std::span(partial, have));
  if (!got.ok()) {  // the reader reports it, and stops, as for its own read
    {
      qv::MutexLock l(tunWatch.mu);
      tunWatch.failed = got.error();
      tunWatch.failedSet.store(true);
      tunWatch.delegated.store(false);
    }
    tunWatch.handedBack.notify_all();
  }
  size_t n = got.ok() ? *got : 0;
  HandOnFromTUN(std::span(elems, have), sizes, partial, n);
  for (size_t i = 0; i < have; ++i) {
    if (elems[i] != nullptr) PutOutboundElement(elems[i]);
  }
  return n == have ? max : n;
}

// The kernel answers some packets within their write to the TUN (an echo
// request, a segment due an ACK), so the answer is often there already when
// the write returns. Sent on by the task that wrote, it leaves without
// waiting for the TUN reader to wake up, which on an idle machine is much
// of a ping's time. Only while the send path is idle: a busy one keeps the
// reader awake, and this task must not wait on its queues or pools.
void Device::TakeAnswersFromTUN() {
  if (queue.encryption.Size() != 0 || !tun.reading.TryLock()) return;
  (void)ReadTUNHere(kWatchBatch);  // what it cannot take waits for the reader
  tun.reading.Unlock();
}

Result<bool> Device::ParkWhileDelegated() {
  {
    qv::MutexLock l(tunWatch.mu);
    if (!tunWatch.watcher || isClosed.Get()) return false;
    tunWatch.delegated.store(true);
  }
  NudgeWatcher();
  qv::MutexLock l(tunWatch.mu);
  while (tunWatch.delegated.load() && !tunWatch.failedSet.load() && !isClosed.Get()) {
    if (tunWatch.handedBack.wait_for(tunWatch.mu, kTunWait) == std::cv_status::no_timeout) continue;
    // Once a second the device's own errors are looked at, as a waiting
    // reader would.
    tunWatch.mu.Unlock();
    auto ready = tun.device->WaitReadable(std::chrono::milliseconds(0));
    tunWatch.mu.Lock();
    if (!ready.ok()) {
      tunWatch.delegated.store(false);
      return ready.error();
    }
  }
  tunWatch.delegated.store(false);
  return true;
}

qv::Error Device::TakeReadError() {
  if (!tunWatch.failedSet.load(std::memory_order_relaxed)) return {};
  qv::MutexLock l(tunWatch.mu);
  tunWatch.failedSet.store(false);
  return std::exchange(tunWatch.failed, qv::Error());
}

void Device::NudgeWatcher() {
  uint64_t one = 1;
  if (tunWatch.nudge >= 0) (void)!write(tunWatch.nudge, &one, sizeof one);
}

void Device::HandTUNBack() {
  {
    qv::MutexLock l(tunWatch.mu);
    tunWatch.delegated.store(false);
  }
  tunWatch.handedBack.notify_all();
}

void Peer::DropNonceQueue() {
  while (auto e = queue.nonce->TryTake()) device->PutOutboundElement(*e);
}

bool Peer::UsableKeypair(std::shared_ptr<Keypair>& kp) {
  kp = keypairs.Current();
  return kp && kp->sendNonce.load() < kRejectAfterMessages && device->clock->Mono() - kp->created < kRejectAfterTime;
}

// Waits until the current key pair can send. False when the queue must go
// (flush or stop).
bool Peer::WaitForKeypair(std::shared_ptr<Keypair>& kp) {
  while (!UsableKeypair(kp)) {
    packetInNonceQueueIsAwaitingKey.Set(true);
    queue.nonce->TakeFlags(kNewKeypairArrived);
    (void)SendHandshakeInitiation(false);  // logs its own failure; the wait below covers a retry
    device->log.Debug(String(), "- Awaiting keypair");
    uint32_t got = queue.nonce->WaitFlags(kNewKeypairArrived | kFlushNonceQueue);
    if (got == 0 || (got & kFlushNonceQueue) != 0) return false;
    device->log.Debug(String(), "- Obtained awaited keypair");
  }
  return true;
}

void Peer::SendStaged(const std::shared_ptr<Keypair>& kp, std::span<QueueOutboundElement*> elems) {
  size_t ready = 0;
  for (QueueOutboundElement* elem : elems) {
    elem->peer = this;
    elem->nonce = kp->sendNonce.fetch_add(1);
    if (elem->nonce >= kRejectAfterMessages) {
      kp->sendNonce.store(kRejectAfterMessages);
      device->PutOutboundElement(elem);
      continue;
    }
    elem->keypair = kp;
    elem->dropped.store(0);
    elem->mutex.Lock();
    elems[ready++] = elem;
  }
  if (ready > 0) device->AddToOutboundAndEncryptionQueues(*this, elems.first(ready));
}

// Sends what waited in the nonce queue (for a key, or behind a batch the
// TUN reader was sending): the queue is left in place until the staging
// lock is held, so the reader cannot overtake what it holds.
void Peer::RoutineNonce() {
  device->log.Debug(String(), "- Routine: nonce worker - started");
  QueueOutboundElement* batch[kNonceBatch];
  for (;;) {
    packetInNonceQueueIsAwaitingKey.Set(false);
    if (!queue.nonce->Await(kFlushNonceQueue)) {
      if (queue.nonce->TakeFlags(kFlushNonceQueue) != 0) {
        DropNonceQueue();
        continue;
      }
      break;  // stopped
    }
    std::shared_ptr<Keypair> kp;
    if (!WaitForKeypair(kp)) {
      if (queue.nonce->Closed()) break;
      DropNonceQueue();
      continue;
    }
    packetInNonceQueueIsAwaitingKey.Set(false);
    qv::MutexLock lock(staging);
    // Everything queued leaves on the same key pair.
    size_t n = queue.nonce->TryTakeMany(std::span(batch));
    if (n > 0) SendStaged(kp, std::span(batch, n));
  }
  DropNonceQueue();
  device->log.Debug(String(), "- Routine: nonce worker - stopped");
  packetInNonceQueueIsAwaitingKey.Set(false);
}

void Device::SealElement(QueueOutboundElement* elem) {
  uint8_t* msg = elem->buffer->data();
  StoreLE32(msg, kMessageTransportType);
  StoreLE32(msg + kMessageTransportOffsetReceiver, elem->keypair->remoteIndex);
  StoreLE64(msg + kMessageTransportOffsetCounter, elem->nonce);
  if (elem->checksum.Left()) tun::CompleteChecksum(elem->packet, elem->packetLen, elem->checksum);
  size_t padded = PaddedSize(elem->packetLen, tun.mtu.load());
  std::memset(elem->packet + elem->packetLen, 0, padded - elem->packetLen);
  elem->keypair->Seal(elem->nonce, elem->packet, padded, elem->packet);
  elem->packet = msg;
  elem->packetLen = kMessageTransportHeaderSize + padded + kAeadTagSize;
}

void Device::RoutineEncryption() {
  log.Debug("Routine: encryption worker - started");
  QueueOutboundElement* chunk[kWorkerChunk];
  for (;;) {
    size_t n = queue.encryption.TakeMany(std::span(chunk));
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      QueueOutboundElement* elem = chunk[i];
      if (!elem->IsDropped()) SealElement(elem);
      WorkerDone(std::span(chunk, n), i);
    }
  }
  // Elements nobody will seal: release their peers' senders.
  while (auto left = queue.encryption.TryTake()) {
    QueueOutboundElement* elem = *left;
    if (!elem->IsDropped()) {
      elem->Drop();
      PutMessageBuffer(elem->buffer);
      elem->buffer = nullptr;
    }
    WorkerDone(std::span(&elem, 1), 0);
  }
  log.Debug("Routine: encryption worker - stopped");
}

namespace {
// Sealed packets the sender hands the transport in one call: those already
// queued behind the first, never waiting for more.
constexpr size_t kSendBatch = kPathBatch;
}  // namespace

// Hands sealed elements to the transport in one call, with the timers,
// statistics and network events of a send; the records go back.
void Peer::SendSealed(std::span<QueueOutboundElement* const> batch) {
  std::span<const uint8_t> msgs[kSendBatch];
  size_t bytes = 0;
  bool data = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    msgs[i] = std::span<const uint8_t>(batch[i]->packet, batch[i]->packetLen);
    bytes += batch[i]->packetLen;
    data = data || batch[i]->packetLen != kMessageKeepaliveSize;
  }
  size_t n = batch.size();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  qv::Error err = SendBuffers(std::span<const std::span<const uint8_t>>(msgs, n));
  device->PutOutboundElements(batch);
  if (!err.ok()) {
    if (!networkIsDown.exchange(true)) device->RaiseEvent(kNetworkDown, std::any(weak_from_this().lock()));
    for (size_t i = 0; i < n; ++i) device->log.Error(String(), "- Failed to send data packet", err);  // one per packet, as unbatched
    return;
  }
  stats.txBytes.fetch_add(bytes);
  if (networkIsDown.exchange(false)) device->RaiseEvent(kNetworkUp, std::any(weak_from_this().lock()));
  if (data) timersDataSent();
  keepKeyFreshSending();
}

void Peer::RoutineSequentialSender() {
  device->log.Debug(String(), "- Routine: sequential sender - started");
  QueueOutboundElement* batch[kSendBatch];
  for (;;) {
    // What is queued goes in one take (one lock, no wake-up per packet).
    size_t count = queue.outbound->TakeMany(std::span(batch));
    if (count == 0) break;
    // Sealed by now: waiting for the last first takes one wait for the
    // batch, not one per packet (workers seal it in order, in chunks).
    for (size_t i = count; i-- > 0;) batch[i]->mutex.Lock();
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
      QueueOutboundElement* elem = batch[i];
      if (elem->IsDropped()) {
        device->PutOutboundElement(elem);
        continue;
      }
      batch[n++] = elem;
    }
    if (n > 0) SendSealed(std::span(batch, n));
  }
  // Stopped: wait for each left element's worker before its record goes back.
  while (auto left = queue.outbound->TryTake()) {
    (*left)->mutex.Lock();
    device->PutOutboundElement(*left);
  }
  device->log.Debug(String(), "- Routine: sequential sender - stopped");
}

// ---- handshake messages ----------------------------------------------------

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

}  // namespace

Error Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) timers.handshakeAttempts.store(0);
  if (!TakeInitiationSlot(*this)) return Error();
  // From here on the device's identity, peer table and transport locks are
  // taken; whoever stops this peer may hold them while waiting for a timer
  // expiry (DelSync), so an expiry stops counting as running here.
  Timer::ReleaseRunning();
  device->CountTowardsFallback(*this);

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

}  // namespace qv::wireguard
