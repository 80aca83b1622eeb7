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

}  // namespace
}  // namespace qv
