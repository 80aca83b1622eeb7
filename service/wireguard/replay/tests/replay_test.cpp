/*
 * Checks the filter's verdicts on new, repeated, late and out-of-limit counters, including jumps
 * longer than the ring. Each verdict depends on the counters given before it.
 */
#include "qv/wireguard/replay.h"

#include <gtest/gtest.h>

#include <vector>

using qv::replay::ReplayFilter;

namespace {

constexpr uint64_t kLimit = UINT64_MAX - 16;  // the receive path's limit (2^64 - 17)
// 1985, one more than the largest accepted distance.
constexpr uint64_t kWin = ReplayFilter::kWindowSize + 1;  // first counter that can push 0 out
// 256 words of 64 bits: 16384 counters.
constexpr uint64_t kRing = ReplayFilter::kRingBlocks * ReplayFilter::kBlockBits;

struct Step {
  uint64_t counter;
  bool want;
};

}  // namespace

// Cases in order against one filter, after the style of the kernel's table.
TEST(ReplayFilter, Table) {
  // The order matters, as accepted counters move the window. After kWin (1985), counter 2 is 1983
  // behind and passes; after kWin + 16 (2001), counter 3 is 1998 behind and fails. kWin * 4 + 1 -
  // kWin is inside the window but repeats an accepted counter.
  const std::vector<Step> steps = {
      {0, true}, {1, true}, {1, false}, {9, true}, {8, true}, {7, true}, {7, false},
      {kWin, true}, {kWin - 1, true}, {kWin - 1, false}, {kWin - 2, true}, {2, true}, {2, false},
      {kWin + 16, true}, {3, false}, {kWin + 16, false}, {kWin * 4, true},
      {kWin * 4 - (kWin - 1), true}, {10, false}, {kWin * 4 - kWin, false}, {kWin * 4 - (kWin + 1), false},
      {kWin * 4 - (kWin - 2), true}, {kWin * 4 + 1 - kWin, false}, {0, false},
      {kLimit, false}, {kLimit - 1, true}, {kLimit, false}, {kLimit - 2, true}, {kLimit + 1, false},
      {kLimit + 2, false}, {kLimit - 2, false}, {kLimit - 3, true}, {0, false},
  };
  ReplayFilter f;
  f.Init();
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(f.ValidateCounter(steps[i].counter, kLimit), steps[i].want) << "step " << i << " counter " << steps[i].counter;
  }
}

TEST(ReplayFilter, CounterAtLimitRefused) {
  ReplayFilter f;
  f.Init();
  EXPECT_FALSE(f.ValidateCounter(100, 100));
  EXPECT_TRUE(f.ValidateCounter(99, 100));
}

TEST(ReplayFilter, WindowEdgeIs1984Behind) {
  ReplayFilter f;
  f.Init();
  ASSERT_TRUE(f.ValidateCounter(5000, kLimit));
  EXPECT_TRUE(f.ValidateCounter(3016, kLimit));   // exactly 1984 behind
  EXPECT_FALSE(f.ValidateCounter(3015, kLimit));  // 1985 behind
  EXPECT_FALSE(f.ValidateCounter(3016, kLimit));  // now a replay
}

TEST(ReplayFilter, BigJumpClearsWholeRing) {
  ReplayFilter f;
  f.Init();
  // Leaves bits in all 256 words, the highest counter being 16381 in block 255.
  for (uint64_t c = 1; c < kRing; c += 7) ASSERT_TRUE(f.ValidateCounter(c, kLimit));
  // 163845 lies in block 2560, so the advance of 2305 blocks is capped at 256 and must wipe all
  // the old bits.
  uint64_t far = 10 * kRing + 5;
  ASSERT_TRUE(f.ValidateCounter(far, kLimit));
  // Every counter inside the new window is fresh, whatever bits the ring held.
  for (uint64_t c = far - ReplayFilter::kWindowSize; c < far; ++c) ASSERT_TRUE(f.ValidateCounter(c, kLimit)) << c;
}

TEST(ReplayFilter, InitForgetsOldKeypair) {
  ReplayFilter f;
  f.Init();
  ASSERT_TRUE(f.ValidateCounter(0, kLimit));
  ASSERT_TRUE(f.ValidateCounter(1, kLimit));
  // Both counters live in word 0, the one Init has to clear itself.
  f.Init();
  EXPECT_TRUE(f.ValidateCounter(0, kLimit));
  EXPECT_TRUE(f.ValidateCounter(1, kLimit));
}
