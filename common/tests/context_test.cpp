/*
 * Checks cancellation, the wait group and named threads, mostly by having a second thread act
 * while the test waits. Results cross threads through atomics, a mutex with a condition variable,
 * or a join. The start hook is shared by the whole process, so the test that sets it also clears
 * it.
 */
#include "qv/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qv/thread.h"
#include "qv/wait_group.h"

namespace qv {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto child = root.Child();
  auto grandchild = child.Child();
  child.Cancel();
  EXPECT_FALSE(root.Cancelled());
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  root.Cancel();
  EXPECT_TRUE(root.Cancelled());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::Background();
  Thread t("canceller", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  // Nothing can cancel this temporary context, so the wait runs out and returns false.
  EXPECT_FALSE(Context::Background().WaitFor(std::chrono::milliseconds(1)));
}

TEST(Context, CallbacksAndWakeFd) {
  auto ctx = Context::Background();
  std::atomic<int> calls{0};
  ctx.OnCancel([&] { calls++; });
  auto id = ctx.OnCancel([&] { calls += 10; });
  ctx.RemoveCallback(id);
  int fd = ctx.WakeFd();
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ctx.Cancel();
  ctx.Cancel();
  // One call from the first callback: a second run on the repeated Cancel would give 2, and the
  // removed callback would add 10.
  EXPECT_EQ(calls, 1);
  // The descriptor was quiet before Cancel and is readable after it.
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  ctx.OnCancel([&] { calls += 100; });  // runs at once
  EXPECT_EQ(calls, 101);
}

// A callback that a Cancel on another thread has started is waited for:
// whatever it uses may be freed once RemoveCallback returns.
TEST(Context, RemoveCallbackWaitsForARunningCallback) {
  auto ctx = Context::Background();
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, finished = false;
  auto id = ctx.OnCancel([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  // Cancel runs the callback on this thread, where it blocks until release is set.
  std::thread canceller([&] { ctx.Cancel(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  bool removed = false;
  std::thread remover([&] {
    ctx.RemoveCallback(id);
    // The callback sets finished under mu, so this read is ordered after it if RemoveCallback
    // really waited.
    std::lock_guard lock(mu);
    EXPECT_TRUE(finished);
    removed = true;
    cv.notify_all();
  });
  {
    // Gives a RemoveCallback that does not wait the chance to return first
    // (a bound on the wait only: the outcome never depends on it).
    std::unique_lock lock(mu);
    // Waiting gives up mu, so a RemoveCallback that returned early could take it and find finished
    // still false.
    cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return removed; });
    release = true;
  }
  cv.notify_all();
  remover.join();
  canceller.join();
  // From inside a callback it never waits for itself.
  auto other = Context::Background();
  // Declared before the callback, which captures it by reference and reads the id only when Cancel
  // runs it, after the assignment.
  uint64_t self = 0;
  self = other.OnCancel([&] { other.RemoveCallback(self); });
  other.Cancel();
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<Thread> ts;
  for (int i = 0; i < 4; i++) {
    wg.Add();
    ts.emplace_back("wg-worker", [&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 4);
}

TEST(Thread, HasItsName) {
  std::string seen;
  { Thread t("qv-named", [&] { seen = CurrentThreadName(); }); }
  EXPECT_EQ(seen, "qv-named");
}

TEST(Thread, StartReportsARefusedStart) {
  auto started = Thread::Start("qv-started", [] {});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->name(), "qv-started");
  // Returning false refuses the start; only this one name is refused.
  SetThreadStartHookForTesting([](const std::string& name) { return name != "qv-refused"; });
  auto refused = Thread::Start("qv-refused", [] {});
  // Cleared before the assertion, since a failed ASSERT leaves the test at once and the hook would
  // stay set for later tests.
  SetThreadStartHookForTesting(nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "start thread qv-refused: resource temporarily unavailable");
  EXPECT_EQ(refused.error().Code(), EAGAIN);
}

}  // namespace
}  // namespace qv
