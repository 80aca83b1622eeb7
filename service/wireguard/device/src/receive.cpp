// Incoming messages: receive tasks → decryption workers → sequential
// receiver per peer; handshake messages go to the handshake workers.
#include <cstring>

#include "qv/wireguard/keypair.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {

bool Device::AddToInboundAndDecryptionQueues(Peer& peer, QueueInboundElement* elem) {
  if (!peer.queue.inbound->Offer(elem)) {
    elem->buffer = nullptr;  // the caller keeps it
    PutInboundElement(elem);
    return false;
  }
  if (!queue.decryption.Offer(elem)) {
    elem->Drop();
    elem->buffer = nullptr;  // the caller keeps it; the receiver returns the record
    elem->mutex.Unlock();
    return false;
  }
  return true;
}

void Device::RoutineReceiveIncoming(int ipVersion, std::shared_ptr<conn::Bind> bind) {
  std::string name = "Routine: receive incoming IPv" + std::to_string(ipVersion);
  log.Debug(name, "- started");
  MessageBuffer* buf = GetMessageBuffer();
  while (buf != nullptr) {
    std::span<uint8_t> space(buf->data(), buf->size());
    auto got = ipVersion == 4 ? bind->ReceiveIPv4(space) : bind->ReceiveIPv6(space);
    if (!got.ok()) break;
    size_t n = std::min(got->n, buf->size());
    if (n < kMinMessageSize) continue;
    uint8_t* msg = buf->data();
    uint32_t type = LoadLE32(msg);
    if (type == kMessageTransportType) {
      IndexTableEntry entry = indexTable.Lookup(LoadLE32(msg + kMessageTransportOffsetReceiver));
      if (!entry.keypair || !entry.peer) continue;
      if (clock->Mono() - entry.keypair->created > kRejectAfterTime) continue;
      QueueInboundElement* elem = GetInboundElement();
      if (elem == nullptr) break;
      elem->packet = msg;
      elem->packetLen = n;
      elem->buffer = buf;
      elem->keypair = entry.keypair;
      elem->endpoint = got->endpoint;
      elem->mutex.Lock();
      if (entry.peer->isRunning.Get() && AddToInboundAndDecryptionQueues(*entry.peer, elem)) {
        buf = GetMessageBuffer();
      } else if (!entry.peer->isRunning.Get()) {
        elem->buffer = nullptr;
        elem->mutex.Unlock();
        PutInboundElement(elem);
      }
      continue;
    }
    size_t want = type == kMessageInitiationType   ? kMessageInitiationSize
                  : type == kMessageResponseType   ? kMessageResponseSize
                  : type == kMessageCookieReplyType ? kMessageCookieReplySize
                                                    : 0;
    if (want == 0) {
      log.Debug("Received message with unknown type");
      continue;
    }
    if (n != want) continue;
    QueueHandshakeElement h;
    h.msgType = type;
    h.packet = std::span<uint8_t>(msg, n);
    h.endpoint = got->endpoint;
    h.buffer = buf;
    if (queue.handshake.Offer(std::move(h))) buf = GetMessageBuffer();
  }
  if (buf != nullptr) PutMessageBuffer(buf);
  log.Debug(name, "- stopped");
}

void Device::RoutineDecryption() {
  log.Debug("Routine: decryption worker - started");
  while (auto next = queue.decryption.Take()) {
    QueueInboundElement* elem = *next;
    if (!elem->IsDropped()) {
      uint8_t* msg = elem->packet;
      elem->counter = LoadLE64(msg + kMessageTransportOffsetCounter);
      uint8_t* content = msg + kMessageTransportOffsetContent;
      size_t ctLen = elem->packetLen - kMessageTransportOffsetContent;
      if (elem->keypair->Open(elem->counter, content, ctLen, content)) {
        elem->packet = content;
        elem->packetLen = ctLen - kAeadTagSize;
      } else {
        elem->Drop();
        PutMessageBuffer(elem->buffer);
        elem->buffer = nullptr;
      }
    }
    elem->mutex.Unlock();
  }
  log.Debug("Routine: decryption worker - stopped");
}

void Peer::RoutineSequentialReceiver() {
  device->log.Debug(String(), "- Routine: sequential receiver - started");
  Device& d = *device;
  while (auto next = queue.inbound->Take()) {
    QueueInboundElement* elem = *next;
    elem->mutex.Lock();
    // Hands the element back whatever happens below.
    struct Back {
      Device& d;
      QueueInboundElement* e;
      ~Back() { d.PutInboundElement(e); }
    } back{d, elem};
    if (elem->IsDropped()) continue;
    if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, kRejectAfterMessages)) continue;
    SetEndpointFromPacket(elem->endpoint);
    if (ReceivedWithKeypair(elem->keypair)) {
      timersHandshakeComplete();
      NotifyNewKeypair();
    }
    keepKeyFreshReceiving();
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketReceived();
    if (elem->packetLen == 0) {
      d.log.Debug(String(), "- Receiving keepalive packet");
      continue;
    }
    timersDataReceived();
    uint8_t* p = elem->packet;
    size_t len = elem->packetLen;
    int version = p[0] >> 4;
    if (version == 4) {
      if (len < 20) continue;
      size_t total = size_t{p[2]} << 8 | p[3];
      if (total > len || total < 20) continue;
      len = total;
      if (d.allowedips.LookupIPv4(std::span<const uint8_t, 4>(p + 12, 4)).get() != this) {
        d.log.Info("IPv4 packet with disallowed source address from", String());
        continue;
      }
    } else if (version == 6) {
      if (len < 40) continue;
      size_t total = (size_t{p[4]} << 8 | p[5]) + 40;
      if (total > len) continue;
      len = total;
      if (d.allowedips.LookupIPv6(std::span<const uint8_t, 16>(p + 8, 16)).get() != this) {
        d.log.Info(String(), "sent packet with disallowed IPv6 source");
        continue;
      }
    } else {
      d.log.Info("Packet with invalid IP version from", String());
      continue;
    }
    stats.rxBytes.fetch_add(len);
    auto w = d.tun.device->Write(elem->buffer->data(), len, static_cast<size_t>(p - elem->buffer->data()));
    if (!w.ok()) d.log.Error("Failed to write packet to TUN device:", w.error());
  }
  while (auto left = queue.inbound->TryTake()) {
    (*left)->mutex.Lock();
    d.PutInboundElement(*left);
  }
  device->log.Debug(String(), "- Routine: sequential receiver - stopped");
}

}  // namespace qv::wireguard
