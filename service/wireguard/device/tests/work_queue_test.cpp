// The packet path's queue: Put holds a producer back while the ring is full
// and lets it go once a consumer makes room or the queue closes.
#include "qv/wireguard/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(WorkQueueTest, PutWaitsForRoomAndKeepsOrder) {
  WorkQueue<int> q(2);
  ASSERT_TRUE(q.Put(1));
  ASSERT_TRUE(q.Put(2));
  EXPECT_FALSE(q.Offer(3));  // full: Offer never waits
  std::atomic<bool> put{false};
  std::thread producer([&] { put = q.Put(3); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(put.load());  // still held back
  EXPECT_EQ(q.Take(), 1);
  producer.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), 3);
}

TEST(WorkQueueTest, CloseReleasesWaitingProducer) {
  WorkQueue<int> q(1);
  ASSERT_TRUE(q.Put(1));
  std::atomic<int> result{-1};
  std::thread producer([&] { result = q.Put(2) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  q.Close();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(q.TryTake(), 1);  // what was queued stays
  EXPECT_FALSE(q.Put(3));
}

TEST(WorkQueueTest, PutForGivesUpWhenNoRoomComes) {
  WorkQueue<int> q(1);
  ASSERT_TRUE(q.PutFor(1, 10ms));
  EXPECT_FALSE(q.PutFor(2, 10ms));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(WorkQueueTest, PutAllWaitsForRoomUntilClosedAndTakeManyKeepsOrder) {
  WorkQueue<int> q(3);
  int items[5] = {1, 2, 3, 4, 5};
  std::atomic<size_t> put{0};
  std::thread producer([&] { put = q.PutAll(std::span<int>(items)); });
  ASSERT_EQ(q.Take(), 1);  // the first three went in at once
  int out[8];
  ASSERT_EQ(q.TryTakeMany(std::span<int>(out, 1)), 1u);
  EXPECT_EQ(out[0], 2);
  while (q.Size() < 3) std::this_thread::yield();  // 4 and 5 found room
  producer.join();
  EXPECT_EQ(put.load(), 5u);
  ASSERT_EQ(q.TryTakeMany(std::span<int>(out)), 3u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(out[2], 5);

  // Closing releases a producer waiting for room; it tells how many got in.
  int more[4] = {6, 7, 8, 9};
  std::thread blocked([&] { put = q.PutAll(std::span<int>(more)); });
  while (q.Size() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  q.Close();
  blocked.join();
  EXPECT_EQ(put.load(), 3u);
}

}  // namespace
}  // namespace qv::wireguard
