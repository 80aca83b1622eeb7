/*
 * Checks the byte layout against a worked value, and the ordering on a manual and on the real
 * clock.
 */
#include "qv/wireguard/tai64n.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono;
using qv::tai64n::After;
using qv::tai64n::FromTime;

TEST(Tai64n, EncodesLabelAndNanosBigEndian) {
  // 2001-09-09T01:46:40.123456789Z
  qv::Clock::WallTime t{duration_cast<system_clock::duration>(seconds(1'000'000'000) + nanoseconds(123'456'789))};
  auto ts = FromTime(t);
  // The label ends in 0x3b9aca0a, which is 1000000000 + 10, and the nanoseconds 123456789 are
  // 0x075bcd15.
  qv::tai64n::Timestamp want = {0x40, 0, 0, 0, 0x3b, 0x9a, 0xca, 0x0a, 0x07, 0x5b, 0xcd, 0x15};
  EXPECT_EQ(ts, want);
}

TEST(Tai64n, OrdersWithinOneSecondByNanos) {
  qv::ManualClock clock(qv::Clock::WallTime{seconds(1'700'000'000)});
  auto a = qv::tai64n::Now(clock);
  clock.Advance(microseconds(1));
  auto b = qv::tai64n::Now(clock);
  EXPECT_TRUE(After(b, a));
  EXPECT_FALSE(After(a, b));
  EXPECT_FALSE(After(a, a));
  // The nanoseconds now equal those in b, so the seconds label alone decides.
  clock.Advance(seconds(1));
  EXPECT_TRUE(After(qv::tai64n::Now(clock), b));
}

TEST(Tai64n, RealClockMovesForward) {
  auto a = qv::tai64n::Now();
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_TRUE(After(qv::tai64n::Now(), a));
}
