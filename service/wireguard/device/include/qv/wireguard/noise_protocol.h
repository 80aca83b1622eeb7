// The handshake messages (Noise IKpsk2) and the per-peer handshake record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "qv/clock.h"
#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/wireguard/noise.h"
#include "qv/wireguard/noise_types.h"
#include "qv/wireguard/tai64n.h"
#include "qv/wireguard/wire_format.h"

namespace qv::wireguard {

class Device;
class Peer;

enum HandshakeState : int {
  kHandshakeZeroed = 0,
  kHandshakeInitiationCreated = 1,
  kHandshakeInitiationConsumed = 2,
  kHandshakeResponseCreated = 3,
  kHandshakeResponseConsumed = 4,
};

struct MessageInitiation {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  NoisePublicKey Ephemeral{};
  std::array<uint8_t, 32 + kAeadTagSize> Static{};
  std::array<uint8_t, 12 + kAeadTagSize> Timestamp{};
  Mac16 MAC1{};
  Mac16 MAC2{};

  std::array<uint8_t, kMessageInitiationSize> Marshal() const;
  // False unless exactly kMessageInitiationSize bytes.
  bool Unmarshal(std::span<const uint8_t> b);
};

struct MessageResponse {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  NoisePublicKey Ephemeral{};
  std::array<uint8_t, kAeadTagSize> Empty{};
  Mac16 MAC1{};
  Mac16 MAC2{};

  std::array<uint8_t, kMessageResponseSize> Marshal() const;
  bool Unmarshal(std::span<const uint8_t> b);
};

// One peer's handshake; every field is guarded by mutex.
struct Handshake {
  qv::SharedMutex mutex;
  int state QV_GUARDED_BY(mutex) = kHandshakeZeroed;
  Hash32 hash QV_GUARDED_BY(mutex){};
  Hash32 chainKey QV_GUARDED_BY(mutex){};
  NoiseSymmetricKey presharedKey QV_GUARDED_BY(mutex){};
  NoisePrivateKey localEphemeral QV_GUARDED_BY(mutex){};
  uint32_t localIndex QV_GUARDED_BY(mutex) = 0;
  uint32_t remoteIndex QV_GUARDED_BY(mutex) = 0;
  NoisePublicKey remoteStatic QV_GUARDED_BY(mutex){};
  NoisePublicKey remoteEphemeral QV_GUARDED_BY(mutex){};
  KeyBytes precomputedStaticStatic QV_GUARDED_BY(mutex){};
  tai64n::Timestamp lastTimestamp QV_GUARDED_BY(mutex){};
  std::optional<Clock::MonoTime> lastInitiationConsumption QV_GUARDED_BY(mutex);  // none: never
  Clock::MonoTime lastSentHandshake QV_GUARDED_BY(mutex){};

  // Forgets the handshake in progress; the caller holds the write lock and
  // has removed localIndex from the index table.
  void Clear() QV_REQUIRES(mutex);
  void mixHash(std::span<const uint8_t> data) QV_REQUIRES(mutex);
  void mixKey(std::span<const uint8_t> data) QV_REQUIRES(mutex);
};

// The four operations. Creating returns the message with both MACs zero;
// consuming returns the peer it belongs to, or null (nothing changed).
Result<MessageInitiation> CreateMessageInitiation(Device& device, Peer& peer);
std::shared_ptr<Peer> ConsumeMessageInitiation(Device& device, const MessageInitiation& msg);
Result<MessageResponse> CreateMessageResponse(Device& device, Peer& peer);
std::shared_ptr<Peer> ConsumeMessageResponse(Device& device, const MessageResponse& msg);

}  // namespace qv::wireguard
