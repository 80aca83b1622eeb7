// The four handshake operations of Noise_IKpsk2 as the tunnel uses them.
#include "qv/wireguard/noise_protocol.h"

#include <cstring>
#include <mutex>

#include "qv/wireguard/device.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {
namespace {

constexpr std::array<uint8_t, kAeadNonceSize> kZeroNonce{};
constexpr auto kHandshakeInitiationRate = std::chrono::milliseconds(50);

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Writes and reads consecutive fields of a fixed-size record.
struct Writer {
  uint8_t* p;
  void U32(uint32_t v) {
    PutU32(p, v);
    p += 4;
  }
  void Raw(std::span<const uint8_t> b) {
    std::memcpy(p, b.data(), b.size());
    p += b.size();
  }
};
struct Reader {
  const uint8_t* p;
  uint32_t U32() {
    uint32_t v = GetU32(p);
    p += 4;
    return v;
  }
  void Raw(std::span<uint8_t> b) {
    std::memcpy(b.data(), p, b.size());
    p += b.size();
  }
};

}  // namespace

std::array<uint8_t, kMessageInitiationBytes> MessageInitiation::Marshal() const {
  std::array<uint8_t, kMessageInitiationBytes> out{};
  Writer w{out.data()};
  w.U32(Type);
  w.U32(Sender);
  w.Raw(Ephemeral);
  w.Raw(Static);
  w.Raw(Timestamp);
  w.Raw(MAC1);
  w.Raw(MAC2);
  return out;
}

bool MessageInitiation::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() != kMessageInitiationBytes) return false;
  Reader r{b.data()};
  Type = r.U32();
  Sender = r.U32();
  r.Raw(Ephemeral);
  r.Raw(Static);
  r.Raw(Timestamp);
  r.Raw(MAC1);
  r.Raw(MAC2);
  return true;
}

std::array<uint8_t, kMessageResponseBytes> MessageResponse::Marshal() const {
  std::array<uint8_t, kMessageResponseBytes> out{};
  Writer w{out.data()};
  w.U32(Type);
  w.U32(Sender);
  w.U32(Receiver);
  w.Raw(Ephemeral);
  w.Raw(Empty);
  w.Raw(MAC1);
  w.Raw(MAC2);
  return out;
}

bool MessageResponse::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() != kMessageResponseBytes) return false;
  Reader r{b.data()};
  Type = r.U32();
  Sender = r.U32();
  Receiver = r.U32();
  r.Raw(Ephemeral);
  r.Raw(Empty);
  r.Raw(MAC1);
  r.Raw(MAC2);
  return true;
}

void Handshake::Clear() {
  setZero(localEphemeral);
  setZero(remoteEphemeral);
  setZero(chainKey);
  setZero(hash);
  localIndex = 0;
  state = kHandshakeZeroed;
}

void Handshake::mixHash(std::span<const uint8_t> data) { wireguard::mixHash(hash, hash, data); }

void Handshake::mixKey(std::span<const uint8_t> data) { KDF1(chainKey, chainKey, data); }

namespace {

// Replaces the handshake's index by a fresh one naming this peer.
Error RenewIndex(Device& device, Peer& peer, Handshake& hs) {
  if (hs.localIndex != 0) device.indexTable.Delete(hs.localIndex);
  hs.localIndex = 0;
  auto index = device.indexTable.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index.ok()) return index.error();
  hs.localIndex = *index;
  return Error();
}

}  // namespace

Result<MessageInitiation> CreateMessageInitiation(Device& device, Peer& peer) {
  std::shared_lock idLock(device.staticIdentity.mutex);
  Handshake& hs = peer.handshake;
  std::unique_lock hsLock(hs.mutex);

  if (isZero(hs.precomputedStaticStatic)) return Error("static shared secret is zero");
  hs.hash = InitialHash();
  hs.chainKey = InitialChainKey();
  auto eph = NewPrivateKey();
  if (!eph.ok()) return eph.error();
  hs.localEphemeral = *eph;
  if (auto err = RenewIndex(device, peer, hs); err) return err;

  hs.mixHash(hs.remoteStatic);
  MessageInitiation msg;
  msg.Type = 1;
  msg.Ephemeral = hs.localEphemeral.PublicKey();
  msg.Sender = hs.localIndex;
  hs.mixKey(msg.Ephemeral);
  hs.mixHash(msg.Ephemeral);

  KeyBytes ss = hs.localEphemeral.SharedSecret(hs.remoteStatic);
  Hash32 key;
  KDF2(hs.chainKey, key, hs.chainKey, ss);
  setZero(ss);
  bool sealed = AeadSeal(key, kZeroNonce, device.staticIdentity.publicKey, hs.hash, msg.Static.data());
  hs.mixHash(msg.Static);

  tai64n::Timestamp ts = tai64n::Now(*device.clock);
  KDF2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  sealed = AeadSeal(key, kZeroNonce, ts, hs.hash, msg.Timestamp.data()) && sealed;
  setZero(key);
  if (!sealed) return Error("failed to seal handshake initiation");
  hs.mixHash(msg.Timestamp);
  hs.state = kHandshakeInitiationCreated;
  return msg;
}

std::shared_ptr<Peer> ConsumeMessageInitiation(Device& device, const MessageInitiation& msg) {
  if (msg.Type != 1) return nullptr;
  std::shared_lock idLock(device.staticIdentity.mutex);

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
    std::shared_lock r(hs.mutex);
    if (isZero(hs.precomputedStaticStatic)) return nullptr;
    KDF2(ck, key, ck, hs.precomputedStaticStatic);
    if (!AeadOpen(key, kZeroNonce, msg.Timestamp, h, ts.data())) return nullptr;
    mixHash(h, h, msg.Timestamp);
    // Replays and floods: the timestamp must move forward, and initiations
    // of one peer are taken at most every 50 ms.
    if (!tai64n::After(ts, hs.lastTimestamp)) return nullptr;
    auto now = device.clock->Mono();
    if (hs.lastInitiationConsumption && now - *hs.lastInitiationConsumption <= kHandshakeInitiationRate) return nullptr;
  }
  {
    std::unique_lock w(hs.mutex);
    hs.hash = h;
    hs.chainKey = ck;
    hs.remoteIndex = msg.Sender;
    hs.remoteEphemeral = msg.Ephemeral;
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
  std::unique_lock w(hs.mutex);
  if (hs.state != kHandshakeInitiationConsumed) return Error("handshake initiation must be consumed first");
  if (auto err = RenewIndex(device, peer, hs); err) return err;

  MessageResponse msg;
  msg.Type = 2;
  msg.Sender = hs.localIndex;
  msg.Receiver = hs.remoteIndex;
  auto eph = NewPrivateKey();
  if (!eph.ok()) return eph.error();
  hs.localEphemeral = *eph;
  msg.Ephemeral = hs.localEphemeral.PublicKey();
  hs.mixHash(msg.Ephemeral);
  hs.mixKey(msg.Ephemeral);

  KeyBytes ss = hs.localEphemeral.SharedSecret(hs.remoteEphemeral);
  hs.mixKey(ss);
  ss = hs.localEphemeral.SharedSecret(hs.remoteStatic);
  hs.mixKey(ss);
  setZero(ss);

  Hash32 tau, key;
  KDF3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey);
  hs.mixHash(tau);
  bool sealed = AeadSeal(key, kZeroNonce, {}, hs.hash, msg.Empty.data());
  setZero(key);
  setZero(tau);
  if (!sealed) return Error("failed to seal handshake response");
  hs.mixHash(msg.Empty);
  hs.state = kHandshakeResponseCreated;
  return msg;
}

std::shared_ptr<Peer> ConsumeMessageResponse(Device& device, const MessageResponse& msg) {
  if (msg.Type != 2) return nullptr;
  IndexTableEntry entry = device.indexTable.Lookup(msg.Receiver);
  if (entry.handshake == nullptr || !entry.peer) return nullptr;
  Handshake& hs = *entry.handshake;

  Hash32 h, ck, tau, key;
  {
    // Identity before handshake, the device's lock order.
    std::shared_lock idLock(device.staticIdentity.mutex);
    std::shared_lock r(hs.mutex);
    if (hs.state != kHandshakeInitiationCreated) return nullptr;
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
    std::unique_lock w(hs.mutex);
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
