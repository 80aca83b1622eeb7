// Sliding-window filter of received transport counters of one key pair
// (the bitmap ring of RFC 6479 with 64-bit blocks). Not thread-safe: the key
// pair's receive path serialises calls.
#pragma once

#include <array>
#include <cstdint>

namespace qv::replay {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 256;
  // Counters accepted behind the highest one: 2048 - 64.
  static constexpr uint64_t kWindowSize = 2048 - kBlockBits;

  // Starts over for a new key pair.
  void Init();
  // True when the counter is below the limit, inside the window and not seen before.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace qv::replay
