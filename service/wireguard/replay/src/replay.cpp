/*
 * Keeps one bit per counter in a ring of 64-bit words, clearing words as the highest counter
 * advances.
 */
#include "qv/wireguard/replay.h"

#include <algorithm>

namespace qv::replay {

void ReplayFilter::Init() {
  last_ = 0;
  // Word 0 is enough: ValidateCounter clears each later word when last_ moves into or past it.
  ring_[0] = 0;
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    // 256 steps already clear the whole ring, however far the counter jumps.
    uint64_t diff = std::min(block - current, kRingBlocks);
    for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& word = ring_[block % kRingBlocks];
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  bool fresh = (word & bit) == 0;
  word |= bit;
  return fresh;
}

}  // namespace qv::replay
