#include "qv/task_group.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qv/context.h"
#include "qv/defer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
constexpr auto kSafety = 10s;  // only a safety net: every wait ends on an event

// Collects what a group reports.
struct Failures {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Error>> seen;

  TaskGroup::FailureHandler Handler() {
    return [this](const std::string& name, const Error& why) {
      std::lock_guard lock(mu);
      seen.emplace_back(name, why);
      cv.notify_all();
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(TaskGroup, ContainsFailingTasksAndGoesOn) {
  struct Case {
    const char* name;
    std::function<Error()> task;
    bool uncaught;         // reported as an escaped exception
    std::string message;   // the reported error's own message
  };
  const Case cases[] = {
      {"throws", []() -> Error { throw std::runtime_error("disk gone"); }, true, "disk gone"},
      {"throws-value", []() -> Error { throw 42; }, true, "uncaught exception"},
      {"fails", [] { return Error("no route"); }, false, "no route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failures failures;
    TaskGroup group(failures.Handler());
    ASSERT_TRUE(group.GoFallible(c.name, c.task));
    ASSERT_TRUE(group.WaitFor(kSafety));
    // The group still takes and runs work after the failure.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(group.Go("after", [&] { ran = true; }));
    group.Close();
    EXPECT_TRUE(ran);
    ASSERT_EQ(failures.Count(), 1u);
    EXPECT_EQ(failures.seen[0].first, c.name);
    const Error& why = failures.seen[0].second;
    EXPECT_EQ(why.Is(ErrUncaughtException()), c.uncaught);
    EXPECT_EQ(why.Message(), c.message);
  }
}

TEST(TaskGroup, SucceedingTasksReportNothing) {
  Failures failures;
  {
    TaskGroup group(failures.Handler());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(group.Go("ok", [] {}));
    ASSERT_TRUE(group.GoFallible("ok-error", [] { return Error(); }));
  }
  EXPECT_EQ(failures.Count(), 0u);
}

TEST(TaskGroup, RefusesNewWorkWhileStopping) {
  Failures failures;
  TaskGroup group(failures.Handler());
  auto release = Context::Background();
  ASSERT_TRUE(group.Go("blocker", [&] { release.WaitFor(kSafety); }));
  ASSERT_FALSE(group.Stopping());
  // Close waits for the blocker, so it runs on a thread of its own.
  Thread closer("closer", [&] { group.Close(); });
  for (int i = 0; i < 10000 && !group.Stopping(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(group.Stopping());
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.Go("late", [&] { ran = true; }));
  EXPECT_FALSE(group.GoFallible("late-fallible", [&] {
    ran = true;
    return Error();
  }));
  release.Cancel();
  closer.Join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(failures.Count(), 0u);  // refusal is an answer, not a failure
}

TEST(TaskGroup, ReportsATaskThatCouldNotStart) {
  Failures failures;
  TaskGroup group(failures.Handler());
  SetThreadStartHookForTesting([](const std::string&) { return false; });
  Defer unhook([] { SetThreadStartHookForTesting(nullptr); });
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.Go("starved", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  ASSERT_EQ(failures.Count(), 1u);
  EXPECT_EQ(failures.seen[0].first, "starved");
  EXPECT_EQ(failures.seen[0].second.Code(), EAGAIN);
}

TEST(TaskGroup, AThrowingHandlerDoesNotEndTheProcess) {
  TaskGroup group([](const std::string&, const Error&) { throw std::logic_error("handler fails"); });
  ASSERT_TRUE(group.GoFallible("fails", [] { return Error("x"); }));
  EXPECT_TRUE(group.WaitFor(kSafety));
}

TEST(Defer, RunsOnReturnAndOnException) {
  int runs = 0;
  { Defer d([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    Defer d([&] { ++runs; });
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace qv
