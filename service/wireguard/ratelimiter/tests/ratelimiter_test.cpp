/*
 * Drives the limiter with a manual clock, so refills and sweeps happen only when a test advances
 * time; the last test uses the real clock and several threads. Tests of the cleaner wait until it
 * sleeps before advancing, since otherwise its tick would start from the later time.
 */
#include "qv/wireguard/ratelimiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qv/testkit/eventually.h"

using namespace std::chrono;
using qv::ratelimiter::Ratelimiter;
using qv::testkit::Eventually;

namespace {

std::vector<uint8_t> V4(uint8_t last) { return {192, 168, 1, last}; }
std::vector<uint8_t> V6(uint8_t last) { return {0x20, 0x01, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}; }

class RatelimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rl.Init().ok()); }
  void TearDown() override { rl.Close(); }
  // Declared before the limiter, which refers to it and must be destroyed first.
  qv::ManualClock clock;
  Ratelimiter rl{clock};
};

}  // namespace

// Five back to back (a microsecond apart), then one each 50 ms, for both
// families and for an IPv4 address given in its IPv6-mapped form.
TEST_F(RatelimiterTest, BurstOfFiveThenOnePer50ms) {
  std::vector<std::vector<uint8_t>> addrs = {V4(1), V6(1), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9}};
  for (const auto& a : addrs) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(rl.Allow(a)) << "burst message " << i;
      // Without these steps the fifth message would find exactly 50 ms of credit and be refused.
      // With them it finds 50 ms and 4 microseconds.
      clock.Advance(1us);
    }
    EXPECT_FALSE(rl.Allow(a));
    for (int round = 0; round < 3; ++round) {
      clock.Advance(50ms);
      EXPECT_TRUE(rl.Allow(a)) << "round " << round;
      EXPECT_FALSE(rl.Allow(a)) << "round " << round;
    }
  }
}

TEST_F(RatelimiterTest, MappedIPv4SharesTheIPv4Entry) {
  std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rl.Allow(V4(1)));
    clock.Advance(1us);
  }
  EXPECT_FALSE(rl.Allow(mapped));
  EXPECT_EQ(rl.Size(), 1u);
}

TEST_F(RatelimiterTest, AddressesAreIndependent) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rl.Allow(V4(1)));
    clock.Advance(1us);
  }
  EXPECT_FALSE(rl.Allow(V4(1)));
  EXPECT_TRUE(rl.Allow(V4(2)));
}

TEST_F(RatelimiterTest, IdleAddressIsForgottenByCleaner) {
  for (int i = 0; i < 6; ++i) rl.Allow(V4(1));
  ASSERT_EQ(rl.Size(), 1u);
  ASSERT_TRUE(clock.WaitForSleepers(1, 2s));  // the cleaner armed its tick
  // Covers both the cleaner's one-second tick and the idle time, which must exceed one second.
  clock.Advance(1100ms);
  ASSERT_TRUE(Eventually([&] { return rl.Size() == 0; }));
  // After emptying the tables the cleaner waits without ticking.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 0; }));
  // A new first entry re-arms it.
  EXPECT_TRUE(rl.Allow(V6(3)));
  ASSERT_TRUE(clock.WaitForSleepers(1, 2s));
  clock.Advance(1100ms);
  EXPECT_TRUE(Eventually([&] { return rl.Size() == 0; }));
}

TEST_F(RatelimiterTest, InitEmptiesAndCloseStopsPromptly) {
  rl.Allow(V4(1));
  ASSERT_TRUE(rl.Init().ok());
  EXPECT_EQ(rl.Size(), 0u);
  rl.Allow(V4(1));
  ASSERT_TRUE(clock.WaitForSleepers(1, 2s));
  // Measured on the real clock: the manual one stands still, so Close returns only if it
  // interrupts the cleaner's sleep.
  auto start = steady_clock::now();
  rl.Close();
  EXPECT_LT(steady_clock::now() - start, 1s);
  rl.Close();  // twice is harmless
}

TEST(Ratelimiter, RealClockConcurrentAllow) {
  Ratelimiter rl;
  ASSERT_TRUE(rl.Init().ok());
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (rl.Allow(V4(7))) ++allowed;
    });
  for (auto& t : ts) t.join();
  // At least the first message and three from the remaining 200 ms pass. At most, all four threads
  // find no entry and pass, and the bucket then admits four more.
  EXPECT_GE(allowed.load(), 4);
  EXPECT_LE(allowed.load(), 8);
  rl.Close();
}
