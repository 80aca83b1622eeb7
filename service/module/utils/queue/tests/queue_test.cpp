/*
 * Checks the ring's contents and state after pushes and pops, and then the statistics over a
 * series. The tables cover empty, partly filled, full and overflowing rings, and the metrics test
 * joins both halves by summarising what ListQueue returns.
 */
#include "qv/utils/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::queue {
namespace {

TEST(RingQueueTest, PushTable) {
  struct Case {
    size_t slots;
    int pushes;  // values 1..pushes
    std::vector<int> list;
    bool full;
  };
  // Eleven slots hold ten values, so after 25 pushes 16 to 25 remain. With one slot the next index
  // is always 0, so head and tail stay equal and the ring is full and empty at once.
  const Case cases[] = {
      {11, 0, {}, false},
      {11, 3, {1, 2, 3}, false},
      {11, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
      {11, 12, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true},
      {11, 25, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25}, true},
      {2, 5, {5}, true},
      {1, 3, {}, true},  // one slot never holds a value
  };
  for (const auto& c : cases) {
    Queue<int> q(c.slots);
    for (int i = 1; i <= c.pushes; ++i) q.Push(i);
    EXPECT_EQ(q.ListQueue(), c.list) << c.slots << "/" << c.pushes;
    EXPECT_EQ(q.Size(), c.list.size()) << c.slots << "/" << c.pushes;
    EXPECT_EQ(q.IsFull(), c.full) << c.slots << "/" << c.pushes;
    EXPECT_EQ(q.IsEmpty(), c.list.empty()) << c.slots << "/" << c.pushes;
  }
}

TEST(RingQueueTest, PopAndPeek) {
  Queue<std::string> q(4);
  EXPECT_EQ(q.Pop().error().Text(), "queue empty");
  EXPECT_EQ(q.Peek().error().Text(), "queue empty");
  // Four slots hold three values, so pushing "d" moves the head past "a".
  for (const char* s : {"a", "b", "c", "d"}) q.Push(s);  // "a" dropped
  EXPECT_EQ(*q.Peek(), "b");
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(*q.Pop(), "b");
  EXPECT_EQ(*q.Pop(), "c");
  q.Push("e");
  q.Push("f");  // wraps around the end of the ring
  // "d" sits in slot 3, "e" and "f" in slots 0 and 1, so the listing has to cross the end of the
  // array.
  EXPECT_EQ(q.ListQueue(), (std::vector<std::string>{"d", "e", "f"}));
  EXPECT_EQ(*q.Pop(), "d");
  EXPECT_EQ(*q.Pop(), "e");
  EXPECT_EQ(*q.Pop(), "f");
  EXPECT_FALSE(q.Pop().ok());
  EXPECT_TRUE(q.IsEmpty());
}

// How the device metrics use it: the last 10 samples, summarised.
TEST(RingQueueTest, MetricsWindow) {
  Queue<double> q(11);
  // Pushes 10 to 120. The first two drop out, leaving 30 to 120 with a mean of 75.
  for (int i = 1; i <= 12; ++i) q.Push(i * 10.0);
  auto samples = q.ListQueue();
  EXPECT_EQ(Max(samples), 120.0);
  EXPECT_EQ(Min(samples), 30.0);
  EXPECT_EQ(Avg(samples), 75.0);
}

TEST(RingQueueTest, StatisticsTable) {
  struct Case {
    std::vector<double> in;
    double max, min, avg;
  };
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{2.5}, 2.5, 2.5, 2.5},
      {{3, 1, 2}, 3, 1, 2},
      {{-1, -5, -3}, -1, -5, -3},
      {{0.1, 0.2, 0.3, 0.4}, 0.4, 0.1, 0.25},
  };
  for (const auto& c : cases) {
    // Sums such as 0.1 + 0.2 are not exact in binary, so the comparison allows a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(Max(c.in), c.max);
    EXPECT_DOUBLE_EQ(Min(c.in), c.min);
    EXPECT_DOUBLE_EQ(Avg(c.in), c.avg);
  }
}

}  // namespace
}  // namespace qv::queue
