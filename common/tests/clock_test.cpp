#include "qv/clock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "qv/thread.h"

namespace qv {
namespace {

TEST(ManualClock, SleepEndsWhenAdvanced) {
  ManualClock clock;
  auto ctx = Context::Background();
  std::atomic<bool> woke{false};
  Thread t("sleeper", [&] {
    EXPECT_FALSE(clock.Sleep(std::chrono::hours(1), ctx));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(5)));
  clock.Advance(std::chrono::minutes(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  clock.Advance(std::chrono::minutes(1));
  t.Join();
  EXPECT_TRUE(woke);
}

TEST(ManualClock, SleepEndsOnCancel) {
  ManualClock clock;
  auto ctx = Context::Background();
  Thread t("sleeper", [&] { EXPECT_TRUE(clock.Sleep(std::chrono::hours(1), ctx)); });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(5)));
  ctx.Cancel();
}

// A sleep until a time already reached (the clock moved after the sleeper
// read it) ends at once instead of waiting for the same span again.
TEST(ManualClock, SleepUntilIsNotStretchedByAnEarlierAdvance) {
  ManualClock clock;
  auto ctx = Context::Background();
  auto due = clock.Mono() + std::chrono::seconds(2);
  clock.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(clock.SleepUntil(due, ctx));
  Thread t("sleeper", [&] { EXPECT_FALSE(clock.SleepUntil(due + std::chrono::seconds(1), ctx)); });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(5)));
  clock.Advance(std::chrono::seconds(1));
}

}  // namespace
}  // namespace qv
