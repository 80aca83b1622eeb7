// The four handshake operations of Noise_IKpsk2 as the tunnel uses them.
#include "qv/wireguard/noise_protocol.h"

#include <mutex>

#include "qv/wireguard/device.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {
namespace {

// A fixed nonce works here because each key comes from a fresh KDF step and seals a single
// message.
constexpr std::array<uint8_t, kAeadNonceSize> kZeroNonce{};
constexpr auto kHandshakeInitiationRate = std::chrono::milliseconds(50);

// Replaces the handshake's index by a fresh one naming this peer.
Error RenewIndex(Device& device, Peer& peer, Handshake& hs) QV_REQUIRES(hs.mutex) {
  // The old index goes first, so late answers to it find nothing. BeginSymmetricSession zeroes
  // localIndex when it hands the index to a key pair, so a live key pair's entry is not deleted
  // here.
  if (hs.localIndex != 0) device.indexTable.Delete(hs.localIndex);
  // Zeroed before the draw, so that a failed draw does not leave a deleted index in the record.
  hs.localIndex = 0;
  auto index = device.indexTable.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index.ok()) return index.error();
  hs.localIndex = *index;
  return Error();
}

}  // namespace

Result<MessageInitiation> CreateMessageInitiation(Device& device, Peer& peer) {
  qv::ReaderLock idLock(device.staticIdentity.mutex);
  Handshake& hs = peer.handshake;
  qv::MutexLock hsLock(hs.mutex);

  if (isZero(hs.precomputedStaticStatic)) return Error("static shared secret is zero");
  hs.hash = InitialHash();
  hs.chainKey = InitialChainKey();
  auto eph = NewPrivateKey();
  if (!eph.ok()) return eph.error();
  hs.localEphemeral = *eph;
  if (auto err = RenewIndex(device, peer, hs); !err.ok()) return err;

  // The responder's static key enters the hash first. ConsumeMessageInitiation mixes in its own
  // public key at this point, so the hashes agree only at the intended peer.
  hs.mixHash(hs.remoteStatic);
  MessageInitiation msg;
  msg.Type = kMessageInitiationType;
  msg.Ephemeral = hs.localEphemeral.PublicKey();
  msg.Sender = hs.localIndex;
  hs.mixKey(msg.Ephemeral);
  hs.mixHash(msg.Ephemeral);

  KeyBytes ss = hs.localEphemeral.SharedSecret(hs.remoteStatic);
  Hash32 key;
  KDF2(hs.chainKey, key, hs.chainKey, ss);
  setZero(ss);
  // The hash so far is the associated data, and the ciphertext is mixed in afterwards; the
  // receiver must open and mix in the same order.
  bool sealed = AeadSeal(key, kZeroNonce, device.staticIdentity.publicKey, hs.hash, msg.Static.data());
  hs.mixHash(msg.Static);

  tai64n::Timestamp ts = tai64n::Now(*device.clock);
  KDF2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  // The seal stands left of && so that it runs even if the first one failed; either failure ends
  // in the error below.
  sealed = AeadSeal(key, kZeroNonce, ts, hs.hash, msg.Timestamp.data()) && sealed;
  setZero(key);
  if (!sealed) return Error("failed to seal handshake initiation");
  hs.mixHash(msg.Timestamp);
  hs.state = kHandshakeInitiationCreated;
  return msg;
}

std::shared_ptr<Peer> ConsumeMessageInitiation(Device& device, const MessageInitiation& msg) {
  if (msg.Type != kMessageInitiationType) return nullptr;
  qv::ReaderLock idLock(device.staticIdentity.mutex);

  // Everything is computed in locals: the sender is unknown until its static key opens, and a
  // message that fails a check leaves the peer's handshake as it was.
  Hash32 h, ck, key;
  mixHash(h, InitialHash(), device.staticIdentity.publicKey);
  mixHash(h, h, msg.Ephemeral);
  KDF1(ck, InitialChainKey(), msg.Ephemeral);
  KeyBytes ss = device.staticIdentity.privateKey.SharedSecret(msg.Ephemeral);
  KDF2(ck, key, ck, ss);
  setZero(ss);
  NoisePublicKey peerPK{};
  if (!AeadOpen(key, kZeroNonce, msg.Static, h, peerPK.data())) return nullptr;
  mixHash(h, h, msg.Static);

  auto peer = device.LookupPeer(peerPK);
  if (!peer) return nullptr;
  Handshake& hs = peer->handshake;
  tai64n::Timestamp ts{};
  {
    qv::ReaderLock r(hs.mutex);
    if (isZero(hs.precomputedStaticStatic)) return nullptr;
    KDF2(ck, key, ck, hs.precomputedStaticStatic);
    if (!AeadOpen(key, kZeroNonce, msg.Timestamp, h, ts.data())) return nullptr;
    mixHash(h, h, msg.Timestamp);
    // Replays and floods: the timestamp must move forward, and initiations
    // of one peer are taken at most every 50 ms.
    if (!tai64n::After(ts, hs.lastTimestamp)) return nullptr;
    auto now = device.clock->Mono();
    // An initiation exactly 50 ms after the last one is still refused; at 51 ms it passes.
    if (hs.lastInitiationConsumption && now - *hs.lastInitiationConsumption <= kHandshakeInitiationRate) return nullptr;
  }
  {
    qv::MutexLock w(hs.mutex);
    hs.hash = h;
    hs.chainKey = ck;
    hs.remoteIndex = msg.Sender;
    hs.remoteEphemeral = msg.Ephemeral;
    // No lock was held between the checks and this block, so another worker may have stored a
    // later timestamp; the comparison keeps it from moving back.
    if (tai64n::After(ts, hs.lastTimestamp)) hs.lastTimestamp = ts;
    auto now = device.clock->Mono();
    if (!hs.lastInitiationConsumption || now > *hs.lastInitiationConsumption) hs.lastInitiationConsumption = now;
    hs.state = kHandshakeInitiationConsumed;
  }
  setZero(h);
  setZero(ck);
  setZero(key);
  return peer;
}

Result<MessageResponse> CreateMessageResponse(Device& device, Peer& peer) {
  Handshake& hs = peer.handshake;
  qv::MutexLock w(hs.mutex);
  // A consumed initiation yields at most one response, since success moves the state on to
  // response-created.
  if (hs.state != kHandshakeInitiationConsumed) return Error("handshake initiation must be consumed first");
  if (auto err = RenewIndex(device, peer, hs); !err.ok()) return err;

  MessageResponse msg;
  msg.Type = kMessageResponseType;
  msg.Sender = hs.localIndex;
  msg.Receiver = hs.remoteIndex;
  auto eph = NewPrivateKey();
  if (!eph.ok()) return eph.error();
  hs.localEphemeral = *eph;
  msg.Ephemeral = hs.localEphemeral.PublicKey();
  hs.mixHash(msg.Ephemeral);
  hs.mixKey(msg.Ephemeral);

  // Order matters: ephemeral with ephemeral first, then ephemeral with the initiator's static key.
  // ConsumeMessageResponse reaches the same two secrets from its own private keys and mixes them
  // in this order.
  KeyBytes ss = hs.localEphemeral.SharedSecret(hs.remoteEphemeral);
  hs.mixKey(ss);
  ss = hs.localEphemeral.SharedSecret(hs.remoteStatic);
  hs.mixKey(ss);
  setZero(ss);

  Hash32 tau, key;
  KDF3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey);
  hs.mixHash(tau);
  // The plaintext is empty, so only a tag results; it opens only if both sides reached the same
  // hash and key, preshared key included.
  bool sealed = AeadSeal(key, kZeroNonce, {}, hs.hash, msg.Empty.data());
  setZero(key);
  setZero(tau);
  if (!sealed) return Error("failed to seal handshake response");
  hs.mixHash(msg.Empty);
  hs.state = kHandshakeResponseCreated;
  return msg;
}

std::shared_ptr<Peer> ConsumeMessageResponse(Device& device, const MessageResponse& msg) {
  if (msg.Type != kMessageResponseType) return nullptr;
  IndexTableEntry entry = device.indexTable.Lookup(msg.Receiver);
  if (entry.handshake == nullptr || !entry.peer) return nullptr;
  // A plain pointer into the peer; the reference in entry.peer keeps it valid through this
  // function.
  Handshake& hs = *entry.handshake;

  Hash32 h, ck, tau, key;
  {
    // Identity before handshake, the device's lock order.
    qv::ReaderLock idLock(device.staticIdentity.mutex);
    qv::ReaderLock r(hs.mutex);
    if (hs.state != kHandshakeInitiationCreated) return nullptr;
    // Results stay in locals until the tag has opened, so a response that fails leaves the pending
    // handshake able to accept the real one.
    mixHash(h, hs.hash, msg.Ephemeral);
    KDF1(ck, hs.chainKey, msg.Ephemeral);
    KeyBytes ss = hs.localEphemeral.SharedSecret(msg.Ephemeral);
    KDF1(ck, ck, ss);
    ss = device.staticIdentity.privateKey.SharedSecret(msg.Ephemeral);
    KDF1(ck, ck, ss);
    setZero(ss);
    KDF3(ck, tau, key, ck, hs.presharedKey);
    mixHash(h, h, tau);
    bool opened = AeadOpen(key, kZeroNonce, msg.Empty, h, nullptr);
    setZero(key);
    if (!opened) return nullptr;
    mixHash(h, h, msg.Empty);
  }
  {
    qv::MutexLock w(hs.mutex);
    // A new initiation made meanwhile owns the record now.
    if (hs.state != kHandshakeInitiationCreated || hs.localIndex != msg.Receiver) return nullptr;
    hs.hash = h;
    hs.chainKey = ck;
    hs.remoteIndex = msg.Sender;
    hs.state = kHandshakeResponseConsumed;
  }
  setZero(h);
  setZero(ck);
  return entry.peer;
}

}  // namespace qv::wireguard
