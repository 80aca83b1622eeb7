#include "qv/queue.h"

#include <gtest/gtest.h>

#include <string>

#include "qv/thread.h"

namespace qv {
namespace {

TEST(BoundedQueue, OfferDropsWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Offer(1));
  EXPECT_TRUE(q.Offer(2));
  EXPECT_FALSE(q.Offer(3));
  EXPECT_EQ(*q.TryTake(), 1);
  EXPECT_TRUE(q.Offer(3));
  EXPECT_EQ(q.Size(), 2u);
}

TEST(BoundedQueue, PutGivesUpOnCancel) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Offer(1));
  auto ctx = Context::Background();
  Thread t("cancel", [&] { ctx.Cancel(); });
  EXPECT_FALSE(q.Put(2, ctx));
}

TEST(BoundedQueue, PutWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Offer(1));
  auto ctx = Context::Background();
  Thread t("taker", [&] { EXPECT_EQ(*q.Take(ctx), 1); });
  EXPECT_TRUE(q.Put(2, ctx));
  t.Join();
  EXPECT_EQ(*q.TryTake(), 2);
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<std::string> q(4);
  q.Offer("a");
  q.Close();
  EXPECT_FALSE(q.Offer("b"));
  auto ctx = Context::Background();
  EXPECT_EQ(*q.Take(ctx), "a");
  EXPECT_FALSE(q.Take(ctx).has_value());
}

TEST(BoundedQueue, TakeEitherPicksWhicheverHasValue) {
  BoundedQueue<int> a(4);
  BoundedQueue<std::string> b(4);
  auto ctx = Context::Background();
  Thread t("producer", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b.Offer("x");
  });
  auto got = TakeEither(a, b, ctx);
  ASSERT_EQ(got.index(), 2u);
  EXPECT_EQ(std::get<2>(got), "x");
  a.Offer(5);
  b.Offer("y");
  got = TakeEither(a, b, ctx);
  ASSERT_EQ(got.index(), 1u);  // first queue wins a tie
  a.Close();
  b.Close();
  got = TakeEither(a, b, ctx);
  EXPECT_EQ(got.index(), 2u);
  got = TakeEither(a, b, ctx);
  EXPECT_EQ(got.index(), 0u);
}

}  // namespace
}  // namespace qv
