// Outgoing packets: TUN reader → nonce task → encryption workers →
// sequential sender, with the element lock keeping each peer's order; and
// sending the handshake messages.
#include <fmt/format.h>

#include <cstring>

#include "qv/wireguard/dns_proxy.h"
#include "qv/wireguard/eventdispatcher.h"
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
  // The newest packet always gets in: the oldest waiting one makes room.
  while (!peer.queue.nonce->Offer(elem)) {
    if (peer.queue.nonce->Closed()) {
      PutOutboundElement(elem);
      return;
    }
    if (auto old = peer.queue.nonce->TryTake()) PutOutboundElement(*old);
  }
}

void Device::AddToOutboundAndEncryptionQueues(Peer& peer, QueueOutboundElement* elem) {
  if (!peer.queue.outbound->Offer(elem)) {
    PutOutboundElement(elem);
    return;
  }
  if (!queue.encryption.Offer(elem)) {
    elem->Drop();
    PutMessageBuffer(elem->buffer);
    elem->buffer = nullptr;
    elem->mutex.Unlock();  // the sequential sender returns the record
  }
}

void Device::RoutineReadFromTUN() {
  log.Debug("Routine: TUN reader - started");
  QueueOutboundElement* elem = nullptr;
  for (;;) {
    if (elem == nullptr) elem = NewOutboundElement();
    if (elem == nullptr) break;  // closing
    uint8_t* base = elem->buffer->data();
    auto got = tun.device->Read(base, kMaxMessageSize, kMessageTransportOffsetContent);
    if (!got.ok()) {
      if (!isClosed.Get()) {
        log.Error("Failed to read packet from TUN device:", got.error());
        RaiseEvent(eventdispatcher::kTunDown, std::any(this));
      }
      break;
    }
    size_t size = *got;
    if (size == 0 || size > kMaxContentSize) continue;
    uint8_t* packet = base + kMessageTransportOffsetContent;
    PeerPtr peer;
    int version = packet[0] >> 4;
    if (version == 4) {
      if (size < 20) continue;
      peer = allowedips.LookupIPv4(std::span<const uint8_t, 4>(packet + 16, 4));
    } else if (version == 6) {
      if (size < 40) continue;
      peer = allowedips.LookupIPv6(std::span<const uint8_t, 16>(packet + 24, 16));
    } else {
      log.Debug("Received packet with unknown IP version");
    }
    if (!peer) continue;
    if (dnsProxy.on.load()) {
      auto answered = DnsProxyProcess(std::span<const uint8_t>(packet, size), version);
      if (!answered.ok()) {
        log.Debug("Fail to deal dns proxy process", answered.error());
      } else if (*answered) {
        log.Debug("Hijack dns req success, no need send to dns derver");
        continue;
      }
    }
    if (!peer->isRunning.Get()) continue;
    if (peer->packetInNonceQueueIsAwaitingKey.Get()) {
      (void)peer->SendHandshakeInitiation(false);  // logs its own failure; the timers retry
    }
    elem->packet = packet;
    elem->packetLen = size;
    AddToNonceQueue(*peer, elem);
    elem = nullptr;
  }
  if (elem != nullptr) PutOutboundElement(elem);
  log.Debug("Routine: TUN reader - stopped");
}

void Peer::DropNonceQueue() {
  while (auto e = queue.nonce->TryTake()) device->PutOutboundElement(*e);
}

// Waits until the current key pair can send. False when the element must go
// (flush or stop); `stop` tells which.
bool Peer::WaitForKeypair(QueueOutboundElement* elem, std::shared_ptr<Keypair>& kp) {
  (void)elem;
  auto usable = [&] {
    kp = keypairs.Current();
    return kp && kp->sendNonce.load() < kRejectAfterMessages &&
           device->clock->Mono() - kp->created < kRejectAfterTime;
  };
  while (!usable()) {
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

void Peer::RoutineNonce() {
  device->log.Debug(String(), "- Routine: nonce worker - started");
  for (;;) {
    packetInNonceQueueIsAwaitingKey.Set(false);
    auto next = queue.nonce->Take(kFlushNonceQueue);
    if (!next) {
      if (queue.nonce->TakeFlags(kFlushNonceQueue) != 0) {
        DropNonceQueue();
        continue;
      }
      break;  // stopped
    }
    QueueOutboundElement* elem = *next;
    std::shared_ptr<Keypair> kp;
    if (!WaitForKeypair(elem, kp)) {
      device->PutOutboundElement(elem);
      if (queue.nonce->Closed()) break;
      DropNonceQueue();
      continue;
    }
    packetInNonceQueueIsAwaitingKey.Set(false);
    elem->peer = this;
    elem->nonce = kp->sendNonce.fetch_add(1);
    if (elem->nonce >= kRejectAfterMessages) {
      kp->sendNonce.store(kRejectAfterMessages);
      device->PutOutboundElement(elem);
      continue;
    }
    elem->keypair = std::move(kp);
    elem->dropped.store(0);
    elem->mutex.Lock();
    device->AddToOutboundAndEncryptionQueues(*this, elem);
  }
  DropNonceQueue();
  device->log.Debug(String(), "- Routine: nonce worker - stopped");
  packetInNonceQueueIsAwaitingKey.Set(false);
}

void Device::RoutineEncryption() {
  log.Debug("Routine: encryption worker - started");
  while (auto next = queue.encryption.Take()) {
    QueueOutboundElement* elem = *next;
    if (!elem->IsDropped()) {
      uint8_t* msg = elem->buffer->data();
      StoreLE32(msg, kMessageTransportType);
      StoreLE32(msg + kMessageTransportOffsetReceiver, elem->keypair->remoteIndex);
      StoreLE64(msg + kMessageTransportOffsetCounter, elem->nonce);
      size_t padded = PaddedSize(elem->packetLen, tun.mtu.load());
      std::memset(elem->packet + elem->packetLen, 0, padded - elem->packetLen);
      elem->keypair->Seal(elem->nonce, elem->packet, padded, elem->packet);
      elem->packet = msg;
      elem->packetLen = kMessageTransportHeaderSize + padded + kAeadTagSize;
    }
    elem->mutex.Unlock();
  }
  // Elements nobody will seal: release their peers' senders.
  while (auto left = queue.encryption.TryTake()) {
    QueueOutboundElement* elem = *left;
    if (!elem->IsDropped()) {
      elem->Drop();
      PutMessageBuffer(elem->buffer);
      elem->buffer = nullptr;
    }
    elem->mutex.Unlock();
  }
  log.Debug("Routine: encryption worker - stopped");
}

void Peer::RoutineSequentialSender() {
  device->log.Debug(String(), "- Routine: sequential sender - started");
  while (auto next = queue.outbound->Take()) {
    QueueOutboundElement* elem = *next;
    elem->mutex.Lock();
    if (elem->IsDropped()) {
      device->PutOutboundElement(elem);
      continue;
    }
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();
    qv::Error err = SendBuffer(std::span<const uint8_t>(elem->packet, elem->packetLen));
    size_t length = elem->packetLen;
    device->PutOutboundElement(elem);
    if (!err.ok()) {
      if (!networkIsDown.exchange(true)) device->RaiseEvent(eventdispatcher::kNetworkDown, std::any(weak_from_this().lock()));
      device->log.Error(String(), "- Failed to send data packet", err);
      continue;
    }
    stats.txBytes.fetch_add(length);
    if (networkIsDown.exchange(false)) device->RaiseEvent(eventdispatcher::kNetworkUp, std::any(weak_from_this().lock()));
    if (length != kMessageKeepaliveSize) timersDataSent();
    keepKeyFreshSending();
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
