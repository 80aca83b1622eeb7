// MAC1/MAC2 of handshake messages and cookie replies: the device's checker
// and each peer's generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "qv/clock.h"
#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/wireguard/noise.h"
#include "qv/wireguard/noise_types.h"
#include "qv/wireguard/wire_format.h"

namespace qv::wireguard {

inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

struct MessageCookieReply {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, kXAeadNonceSize> Nonce{};
  std::array<uint8_t, 16 + kAeadTagSize> Cookie{};

  std::array<uint8_t, kMessageCookieReplySize> Marshal() const;
  bool Unmarshal(std::span<const uint8_t> b);
};

class CookieChecker {
 public:
  // Derives the keys from the device's own public key and forgets the secret.
  void Init(const NoisePublicKey& pk, Clock& clock = RealClock());
  // msg is a whole encoded handshake message.
  bool CheckMAC1(std::span<const uint8_t> msg) const;
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
  Result<MessageCookieReply> CreateReply(std::span<const uint8_t> msg, uint32_t recv, std::span<const uint8_t> src);

 private:
  mutable qv::SharedMutex mutex_;
  Clock* clock_ QV_GUARDED_BY(mutex_) = &RealClock();
  Hash32 mac1Key_ QV_GUARDED_BY(mutex_){};
  Hash32 secret_ QV_GUARDED_BY(mutex_){};
  std::optional<Clock::MonoTime> secretSet_ QV_GUARDED_BY(mutex_);
  Hash32 encryptionKey_ QV_GUARDED_BY(mutex_){};
};

class CookieGenerator {
 public:
  void Init(const NoisePublicKey& pk, Clock& clock = RealClock());
  bool ConsumeReply(const MessageCookieReply& reply);
  // Fills MAC1 and (with a cookie younger than 120 s) MAC2 in place.
  void AddMacs(std::span<uint8_t> msg);

 private:
  qv::SharedMutex mutex_;
  Clock* clock_ QV_GUARDED_BY(mutex_) = &RealClock();
  Hash32 mac1Key_ QV_GUARDED_BY(mutex_){};
  Mac16 cookie_ QV_GUARDED_BY(mutex_){};
  std::optional<Clock::MonoTime> cookieSet_ QV_GUARDED_BY(mutex_);
  bool hasLastMAC1_ QV_GUARDED_BY(mutex_) = false;
  Mac16 lastMAC1_ QV_GUARDED_BY(mutex_){};
  Hash32 encryptionKey_ QV_GUARDED_BY(mutex_){};
};

}  // namespace qv::wireguard
