/*
 * Checks that a wait blocks while the count is above zero, lets both waiting threads go at zero,
 * and does not block below zero.
 */
#include "qs_base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(ShieldWaitGroup, WaitReleasesEveryWaiterAtZero) {
  qs_base::WaitGroup wg;
  wg.Wait();  // zero: returns at once
  wg.Add(1);
  std::atomic<int> released{0};
  std::thread a([&] { wg.Wait(), ++released; });
  std::thread b([&] { wg.Wait(), ++released; });
  // The count is still 1, so the timed wait gives up and returns false.
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(20)));
  EXPECT_EQ(released.load(), 0);
  wg.Done();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

TEST(ShieldWaitGroup, DoneWithoutAddGoesBelowZero) {
  qs_base::WaitGroup wg;
  wg.Done();
  wg.Wait();
  wg.Add(1);  // back to zero
  wg.Wait();
  {
    qs_base::ScopedWork work(&wg);
    EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));
  }
  EXPECT_TRUE(wg.WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
