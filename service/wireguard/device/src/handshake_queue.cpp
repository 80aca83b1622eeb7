/*
 * Workers take queued handshake messages one at a time, screen them and run the matching protocol
 * step. The checks come before the key agreement: message type, mac1 and, under load only, mac2
 * and a per-address limit. An initiation is answered with a response; a response leads to a new
 * key pair and a keepalive. Cookie replies skip the mac checks and go to the cookie generator of
 * the peer their receiver index names.
 */
#include "qv/wireguard/handshake_queue.h"

#include "qv/wireguard/cookie.h"
#include "qv/wireguard/noise_protocol.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {
namespace {

void HandleCookieReply(Device& device, const QueueHandshakeElement& elem) {
  MessageCookieReply reply;
  if (!reply.Unmarshal(elem.packet)) return;
  IndexTableEntry entry = device.indexTable.Lookup(reply.Receiver);
  if (!entry.peer || !entry.peer->IsRunning()) return;
  device.log.Debug("Receiving cookie response from", elem.endpoint->DstToString());
  if (!entry.peer->cookieGenerator.ConsumeReply(reply)) device.log.Debug("Could not decrypt invalid cookie response");
}

void HandleInitiation(Device& device, const QueueHandshakeElement& elem) {
  MessageInitiation msg;
  std::shared_ptr<Peer> peer;
  if (msg.Unmarshal(elem.packet)) peer = ConsumeMessageInitiation(device, msg);
  if (!peer) {
    device.log.Info("Received invalid initiation message from", elem.endpoint->DstToString());
    return;
  }
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  // Only a message that passed authentication may move the peer's endpoint.
  peer->SetEndpointFromPacket(elem.endpoint);
  device.log.Debug(peer->String(), "- Received handshake initiation");
  (void)peer->SendHandshakeResponse();  // logs its own failures
}

void HandleResponse(Device& device, const QueueHandshakeElement& elem) {
  MessageResponse msg;
  std::shared_ptr<Peer> peer;
  if (msg.Unmarshal(elem.packet)) peer = ConsumeMessageResponse(device, msg);
  if (!peer) {
    device.log.Info("Received invalid response message from", elem.endpoint->DstToString());
    return;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  device.log.Debug(peer->String(), "- Received handshake response");
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  // Fails when the handshake has left its finished state since ConsumeMessageResponse released the
  // lock, for example through a new initiation; the session timers below then stay untouched.
  if (auto err = peer->BeginSymmetricSession(); !err.ok()) {
    device.log.Error(peer->String(), "- Failed to derive keypair:", err);
    return;
  }
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  // The responder keeps the new key pair in its next slot until a packet arrives under it, so the
  // initiator sends one at once, even without data.
  peer->SendKeepalive();
  peer->NotifyNewKeypair();
}

}  // namespace

Error SendHandshakeCookie(Device& device, const QueueHandshakeElement& elem) {
  device.log.Debug("Sending cookie response for denied handshake message for", elem.endpoint->DstToString());
  uint32_t sender = LoadLE32(elem.packet.data() + kMessageSenderOffset);
  auto reply = device.cookieChecker.CreateReply(elem.packet, sender, elem.endpoint->DstToBytes());
  if (!reply.ok()) {
    device.log.Error("Failed to create cookie reply:", reply.error());
    return reply.error();
  }
  auto bytes = reply->Marshal();
  (void)device.SendToEndpoint(bytes, elem.endpoint);
  return Error();
}

void HandleHandshakeElement(Device& device, const QueueHandshakeElement& elem) {
  if (!elem.endpoint) return;
  if (elem.msgType == kMessageCookieReplyType) {
    HandleCookieReply(device, elem);
    return;
  }
  if (elem.msgType != kMessageInitiationType && elem.msgType != kMessageResponseType) return;
  if (!device.cookieChecker.CheckMAC1(elem.packet)) {
    device.log.Debug("Received packet with invalid mac1");
    return;
  }
  if (device.IsUnderLoad()) {
    // Under load a sender must first show a mac2 made for its address; without one it gets a
    // cookie reply and no key agreement is computed.
    if (!device.cookieChecker.CheckMAC2(elem.packet, elem.endpoint->DstToBytes())) {
      (void)SendHandshakeCookie(device, elem);
      return;
    }
    if (!device.AllowHandshakeFrom(elem.endpoint->DstIP())) return;
  }
  if (elem.msgType == kMessageInitiationType) {
    HandleInitiation(device, elem);
  } else {
    HandleResponse(device, elem);
  }
}

void Device::RoutineHandshake() {
  log.Debug("Routine: handshake worker - started");
  for (;;) {
    auto elem = queue.handshake.Take();
    if (!elem) break;
    HandleHandshakeElement(*this, *elem);
    // The element's packet points into this buffer, so it goes back only after the handler has
    // returned.
    PutMessageBuffer(elem->buffer);
  }
  log.Debug("Routine: handshake worker - stopped");
}

}  // namespace qv::wireguard
