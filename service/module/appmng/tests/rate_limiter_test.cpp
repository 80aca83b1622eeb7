#include "qv/appmng/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv::appmng {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, StartsFullThenEachWaitTakesItsShareOfTime) {
  ManualClock clock;
  TokenBucket b(clock, 1000, 1000);
  EXPECT_TRUE(b.Wait(Context::Background(), 1000).ok());  // a full burst at once
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(b.Wait(Context::Background(), 500).ok());
    done = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(499ms);
  EXPECT_FALSE(done.load());
  clock.Advance(1ms);
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(b.Wait(Context::Background(), 1001).ok());  // above the burst
}

TEST(TokenBucket, CancelledWaitEndsAndGivesItsTokensBack) {
  ManualClock clock;
  TokenBucket b(clock, 100, 100);
  ASSERT_TRUE(b.Wait(Context::Background(), 100).ok());
  Context ctx = Context::Background().Child();
  std::thread t([&] { EXPECT_EQ(b.Wait(ctx, 100).Text(), "context canceled"); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  ctx.Cancel();
  t.join();
  // The cancelled reservation is returned: one second fills the bucket again.
  clock.Advance(1s);
  std::atomic<bool> done{false};
  std::thread u([&] {
    EXPECT_TRUE(b.Wait(Context::Background(), 100).ok());
    done = true;
  });
  u.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace qv::appmng
