#include "qv/timers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// A wait for a delivery the test made due; the limit is only a safety net.
constexpr auto kSafety = 10s;

class TimersTest : public ::testing::Test {
 protected:
  ManualClock clock_{Clock::WallTime(1000s)};
  CancellableTimers timers_{clock_};
};

// Timers due at the same time are delivered in one pass, so a witness that
// has arrived proves the other timer was looked at too.
TEST_F(TimersTest, DeliversOnceWhenDue) {
  auto later = timers_.TimeAfterAllowCancel(5s);
  auto witness = timers_.TimeAfterAllowCancel(4s);
  clock_.Advance(4s);
  ASSERT_TRUE(witness->TakeFor(kSafety).has_value());
  EXPECT_EQ(later->Size(), 0u);  // not due yet
  clock_.Advance(1s);
  auto got = later->TakeFor(kSafety);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Clock::WallTime(1005s));
  auto next = timers_.TimeAfterAllowCancel(1s);
  clock_.Advance(1h);
  ASSERT_TRUE(next->TakeFor(kSafety).has_value());
  EXPECT_EQ(later->Size(), 0u);  // once only
  EXPECT_EQ(timers_.Remembered(), 3u);  // delivered timers stay until cancelled
}

TEST_F(TimersTest, CancelBeforeDueNeverDelivers) {
  auto cancelled = timers_.TimeAfterAllowCancel(5s);
  auto witness = timers_.TimeAfterAllowCancel(5s);
  timers_.TimeAfterCancel(cancelled);
  EXPECT_EQ(timers_.Remembered(), 1u);
  clock_.Advance(5s);
  ASSERT_TRUE(witness->TakeFor(kSafety).has_value());
  EXPECT_EQ(cancelled->Size(), 0u);
}

TEST_F(TimersTest, CancelAfterDeliveryTakesThePendingTime) {
  auto unread = timers_.TimeAfterAllowCancel(5s);
  auto witness = timers_.TimeAfterAllowCancel(5s);
  clock_.Advance(5s);
  ASSERT_TRUE(witness->TakeFor(kSafety).has_value());
  (void)timers_.Remembered();  // takes the table's lock: the delivering pass has ended
  EXPECT_EQ(unread->Size(), 1u);
  timers_.TimeAfterCancel(unread);
  timers_.TimeAfterCancel(witness);
  EXPECT_EQ(unread->Size(), 0u);
  EXPECT_EQ(timers_.Remembered(), 0u);
}

TEST_F(TimersTest, ChannelsNotRememberedAreIgnored) {
  auto kept = timers_.TimeAfterAllowCancel(1h);
  auto gone = timers_.TimeAfterAllowCancel(1h);
  timers_.TimeAfterCancel(gone);
  auto foreign = std::make_shared<BoundedQueue<Clock::WallTime>>(1);
  ASSERT_TRUE(foreign->Offer(Clock::WallTime(1s)));
  timers_.TimeAfterCancel(gone);     // twice
  timers_.TimeAfterCancel(foreign);  // never made here: its value stays
  timers_.TimeAfterCancel(nullptr);
  EXPECT_EQ(foreign->Size(), 1u);
  EXPECT_EQ(timers_.Remembered(), 1u);
}

// The loop sleeps toward the only timer (an hour away); a shorter one added
// meanwhile is still delivered on time.
TEST_F(TimersTest, EarlierTimerWakesTheWait) {
  auto hour = timers_.TimeAfterAllowCancel(1h);
  ASSERT_TRUE(clock_.WaitForSleepers(1, kSafety));
  auto second = timers_.TimeAfterAllowCancel(1s);
  clock_.Advance(1s);
  ASSERT_TRUE(second->TakeFor(kSafety).has_value());
  EXPECT_EQ(hour->Size(), 0u);
}

// Pending timers do not hold up the owner that goes away.
TEST(Timers, GoingAwayWithPendingTimersStopsTheThread) {
  ManualClock clock;
  CancellableTimers::Channel ch;
  {
    CancellableTimers timers(clock);
    ch = timers.TimeAfterAllowCancel(1h);
    ASSERT_TRUE(clock.WaitForSleepers(1, kSafety));
  }
  clock.Advance(2h);
  EXPECT_EQ(ch->Size(), 0u);
}

}  // namespace
}  // namespace qv
