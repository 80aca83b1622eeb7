// Per-source-address token bucket for handshake messages while the device
// is under load: 20 messages a second with a burst of 5. Idle addresses are
// forgotten by a cleaner that runs only while some address is known.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/thread.h"

namespace qv::ratelimiter {

inline constexpr int64_t kPacketsPerSecond = 20;
inline constexpr int64_t kPacketsBurstable = 5;
inline constexpr int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;
inline constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
inline constexpr std::chrono::seconds kGarbageCollectTime{1};

class Ratelimiter {
 public:
  explicit Ratelimiter(Clock& clock = RealClock());
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Empties the tables and (re)starts the cleaner; the error is a cleaner
  // thread that could not be started (the limiter then never forgets).
  qv::Error Init();
  // ip: 4 bytes, or 16 (an IPv4-mapped address counts as IPv4).
  bool Allow(std::span<const uint8_t> ip);
  // Stops the cleaner.
  void Close();

  // Number of remembered addresses (for tests).
  size_t Size() const;

 private:
  struct Entry {
    std::mutex mu;
    Clock::MonoTime lastTime;
    int64_t tokens = 0;
  };
  struct Cleaner {
    std::mutex mu;
    std::condition_variable cv;
    bool wake = false;
    bool stop = false;
    Context ctx = Context::Background();
  };

  void StopCleaner();
  void CleanerLoop(std::shared_ptr<Cleaner> c);
  // Drops idle entries; true when both tables are then empty.
  bool Sweep();
  void Wake();

  Clock& clock_;
  std::mutex lifecycle_;  // serialises Init and Close
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Entry>> v4_;
  std::map<std::array<uint8_t, 16>, std::shared_ptr<Entry>> v6_;
  std::shared_ptr<Cleaner> cleaner_;  // guarded by mu_ for readers, lifecycle_ for replacement
  Thread thread_;
};

}  // namespace qv::ratelimiter
