// The per-peer timer state of the handshake side and its timings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/wireguard/timer.h"

namespace qv::wireguard {

// Timings of this system's protocol (rekey time-out 2 s instead of 5 s).
inline constexpr auto kRekeyTimeout = std::chrono::seconds(2);
inline constexpr int kRekeyTimeoutJitterMaxMs = 334;  // 0..333 ms
inline constexpr uint32_t kMaxTimerHandshakes = 18;   // retransmissions while attempts <= 18
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kNewHandshakeTimeout = kKeepaliveTimeout + kRekeyTimeout;  // 12 s
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRekeyAnyRoleAfterTime = std::chrono::seconds(132);
inline constexpr auto kRejectAfterTimeLastMinute = std::chrono::seconds(180) - kKeepaliveTimeout - kRekeyTimeout;  // 168 s
inline constexpr auto kRejectAfterTimeKeys = std::chrono::seconds(540);  // erase key material
inline constexpr uint64_t kRekeyAfterMessages = UINT64_MAX - 0xffff;  // 2^64 - 2^16 - 1
inline constexpr auto kPeerStartHeadStart = std::chrono::seconds(3);
inline constexpr uint32_t kFallbackAfterNeverConnected = 4;
inline constexpr uint32_t kFallbackAfterConnected = 6;

struct PeerTimers {
  // Made once, at the peer's first start, and kept for its life, so hooks
  // running on other tasks never see them replaced.
  std::unique_ptr<Timer> retransmitHandshake;
  std::unique_ptr<Timer> sendKeepalive;
  std::unique_ptr<Timer> newHandshake;
  std::unique_ptr<Timer> zeroKeyMaterial;
  std::unique_ptr<Timer> persistentKeepalive;
  std::atomic<uint32_t> handshakeAttempts{0};
  std::atomic<uint32_t> handshakeSendTimes{0};
  std::atomic<uint32_t> handshakeUDPTriedTimes{0};
  std::atomic<bool> needAnotherKeepalive{false};
  std::atomic<bool> sentLastMinuteHandshake{false};
};

// Jitter of the retransmission timer, from the process's shared generator.
std::chrono::milliseconds RetransmitJitter();

}  // namespace qv::wireguard
