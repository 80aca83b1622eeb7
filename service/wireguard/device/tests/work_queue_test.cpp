// The packet path's queue: Put holds a producer back while the ring is full
// and lets it go once a consumer makes room or the queue closes.
#include "qv/wireguard/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// A burst wakes one consumer per chunk; a consumer that leaves items behind
// wakes the next sleeper, so none sleeps while items wait, even when the
// consumers take fewer per call than the queue's chunk.
TEST(WorkQueueTest, TakeManySharesABurstAndLeavesNoItemWaiting) {
  struct Case {
    size_t chunk, take, consumers, items;
  } cases[] = {{1, 1, 3, 3}, {4, 4, 2, 8}, {4, 2, 4, 8}, {16, 16, 3, 5}, {2, 8, 3, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << " take " << c.take << " consumers " << c.consumers);
    WorkQueue<int> q(64, c.chunk);
    std::atomic<size_t> taken{0}, calls{0};
    std::vector<std::thread> consumers;
    for (size_t i = 0; i < c.consumers; ++i) {
      consumers.emplace_back([&] {
        std::vector<int> out(c.take);
        for (;;) {
          size_t n = q.TakeMany(std::span<int>(out));
          if (n == 0) return;  // closed
          for (size_t k = 1; k < n; ++k) EXPECT_LT(out[k - 1], out[k]);  // a piece keeps its order
          calls.fetch_add(1);
          taken.fetch_add(n);
        }
      });
    }
    while (q.ConsumerIdle() == false) std::this_thread::yield();  // someone sleeps
    std::vector<int> items(c.items);
    for (size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
    ASSERT_EQ(q.PutAll(std::span<int>(items)), c.items);
    // Every item is taken without another put; only a lost wake-up makes
    // this wait run out.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (taken.load() < c.items && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    q.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(taken.load(), c.items);
    EXPECT_GE(calls.load(), (c.items + c.take - 1) / c.take);
  }
}

// Items put one at a time, with the consumers woken at most once each
// until they run: none is lost while consumers come and go to sleep, with
// Offer, Put and PutAll of one alike.
TEST(WorkQueueTest, ItemsPutOneByOneReachSleepingConsumers) {
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    WorkQueue<int> q(8, 1);
    constexpr int kItems = 20000;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back([&] {
        while (q.Take().has_value()) taken.fetch_add(1);
      });
    }
    // A lost wake-up leaves the ring full and the producer waiting: the
    // watchdog closes the queue, which lets everyone go.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      q.Close();
    });
    for (int i = 0; i < kItems && !q.Closed(); ++i) {
      if (how == 0) {
        while (!q.Offer(i) && !q.Closed()) std::this_thread::yield();
      } else if (how == 1) {
        (void)q.Put(i);  // false once the watchdog closed the queue
      } else {
        (void)q.PutAll(std::span<int>(&i, 1));
      }
      if (i % 512 == 0) std::this_thread::sleep_for(50us);  // let the consumers fall asleep now and then
    }
    while (taken.load() < kItems && !q.Closed()) std::this_thread::sleep_for(1ms);
    done = true;
    watchdog.join();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(taken.load(), kItems);
  }
}

// The element lock handed between tasks: locked where an element is queued,
// unlocked by the worker, taken by the owner in any order; the owner sees
// what the worker wrote, and waits (asleep, if need be) until it is done.
TEST(ElementLockTest, OwnerSeesTheWorkersResultInAnyOrder) {
  struct Elem {
    ElementLock lock;
    int value = 0;
  };
  constexpr int kRounds = 300, kElems = 32;
  std::vector<Elem> elems(kElems);
  WorkQueue<Elem*> work(kElems, 4);
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      Elem* got[4];
      for (;;) {
        size_t n = work.TakeMany(std::span<Elem*>(got));
        if (n == 0) return;
        for (size_t i = 0; i < n; ++i) {
          if ((got[i] - elems.data()) % 7 == 0) std::this_thread::sleep_for(20us);  // the owner sleeps on some
          got[i]->value += 1;
          got[i]->lock.Unlock();
        }
      }
    });
  }
  bool ok = true;
  for (int round = 1; round <= kRounds && ok; ++round) {
    std::vector<Elem*> batch;
    for (Elem& e : elems) {
      e.lock.Reset();
      e.lock.Lock();
      batch.push_back(&e);
    }
    EXPECT_EQ(work.PutAll(std::span<Elem*>(batch)), batch.size());
    for (int i = kElems; i-- > 0;) elems[static_cast<size_t>(i)].lock.Lock();  // last first
    for (const Elem& e : elems) ok = ok && e.value == round;
    EXPECT_TRUE(ok) << "round " << round;
  }
  work.Close();
  for (auto& t : workers) t.join();
}

TEST(WorkQueueTest, TakeManyReturnsNothingOnCloseOrFlag) {
  WorkQueue<int> q(4, 2);
  int out[4];
  std::thread flagged([&] { q.Raise(2); });
  EXPECT_EQ(q.TakeMany(std::span<int>(out), 2), 0u);  // the flag, not an item
  flagged.join();
  ASSERT_TRUE(q.Put(7));
  EXPECT_EQ(q.TakeMany(std::span<int>(out)), 1u);
  EXPECT_EQ(out[0], 7);
  q.Close();
  EXPECT_EQ(q.TakeMany(std::span<int>(out)), 0u);
}

// Items put quietly (not ready yet) reach a sleeping consumer once their
// maker nudges the queue; what does not fit is left to the caller, and
// nothing goes in once the queue is closed.
TEST(WorkQueueTest, QuietPutsReachASleepingConsumerOnANudge) {
  WorkQueue<int> q(4, 4);
  std::atomic<size_t> taken{0};
  std::thread consumer([&] {
    int out[4];
    while (size_t n = q.TakeMany(std::span<int>(out))) taken.fetch_add(n);
  });
  while (!q.ConsumerIdle()) std::this_thread::yield();
  int items[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(q.PutSomeQuiet(std::span<int>(items)), 4u);
  q.Nudge();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (taken.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(taken.load(), 4u);
  q.Close();
  consumer.join();
  EXPECT_EQ(q.PutSomeQuiet(std::span<int>(items)), 0u);
}

// A batch take fills every slot from what is free and what may still be
// made, waits at the ceiling for what comes back, and gives up with what it
// holds when told to.
TEST(PoolTest, GetManyFillsEverySlotWithinTheCeiling) {
  Pool<int> pool(4);
  int* first[3] = {};
  ASSERT_EQ(pool.GetMany(std::span(first)), 3u);  // made
  pool.PutMany(std::span<int* const>(first, 2));
  int* second[3] = {};
  ASSERT_EQ(pool.GetMany(std::span(second)), 3u);  // two back, one made
  EXPECT_EQ(pool.Made(), 4u);
  EXPECT_TRUE((second[0] == first[0] || second[0] == first[1]) && second[2] != first[2]);
  // At the ceiling: the slot is filled once an item comes back.
  int* third[1] = {};
  std::thread giver([&] {
    std::this_thread::sleep_for(20ms);
    pool.Put(second[0]);
  });
  EXPECT_EQ(pool.GetMany(std::span(third)), 1u);
  giver.join();
  EXPECT_EQ(third[0], second[0]);
  // Nothing comes back and the wait is called off: what it could take.
  std::atomic<bool> abort{true};
  int* fourth[2] = {};
  pool.Put(third[0]);
  EXPECT_EQ(pool.GetMany(std::span(fourth), &abort), 1u);
  EXPECT_EQ(fourth[0], third[0]);
  EXPECT_EQ(pool.Made(), 4u);
  pool.PutMany(std::span<int* const>(fourth, 1));
  pool.PutMany(std::span<int* const>(second + 1, 2));
  pool.Put(first[2]);
}

}  // namespace
}  // namespace qv::wireguard
