#include "qv/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "qv/thread.h"

namespace qv {
namespace {

// Every item runs once, on no more threads at a time than allowed, whatever
// the list's length.
TEST(RunBounded, EachItemOnceWithinTheBound) {
  struct Case {
    size_t count, workers;
  } cases[] = {{0, 4}, {1, 4}, {3, 8}, {10000, 4}, {50, 0}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<int> busy{0}, peak{0};
    Error e = RunBounded("qv-bounded", c.count, c.workers, [&](size_t i) {
      int now = ++busy;
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      ++runs[i];
      --busy;
    });
    EXPECT_TRUE(e.ok()) << e.Text();
    for (size_t i = 0; i < c.count; i++) ASSERT_EQ(runs[i].load(), 1) << c.count << " item " << i;
    EXPECT_LE(peak.load(), static_cast<int>(std::max<size_t>(c.workers, 1))) << c.count;
  }
}

// Cancelling stops the handing out; a thread that cannot start is an
// error only when none could; an escaped exception ends the run as an error.
TEST(RunBounded, CancelRefusedThreadsAndFaults) {
  Context ctx = Context::Background().Child();
  std::atomic<int> ran{0};
  Error e = RunBounded("qv-bounded", 1000, 2, [&](size_t) {
    if (++ran == 5) ctx.Cancel();
  }, ctx);
  EXPECT_TRUE(e.ok());
  EXPECT_LE(ran.load(), 6);

  static std::atomic<int> starts{0};
  struct Hook {
    ThreadStartHook hook;
    bool ok;
    int ran;
  } hooks[] = {
      {[](const std::string&) { return false; }, false, 0},
      {[](const std::string&) { return starts++ == 0; }, true, 100},
  };
  for (const auto& h : hooks) {
    starts = 0;
    ran = 0;
    SetThreadStartHookForTesting(h.hook);
    e = RunBounded("qv-bounded", 100, 4, [&](size_t) { ++ran; });
    SetThreadStartHookForTesting(nullptr);
    EXPECT_EQ(e.ok(), h.ok) << e.Text();
    EXPECT_EQ(ran.load(), h.ran);
  }

  e = RunBounded("qv-bounded", 100, 1, [&](size_t i) {
    if (i == 3) throw std::runtime_error("boom");
  });
  EXPECT_EQ(e.Text(), "qv-bounded: boom");
}

}  // namespace
}  // namespace qv
