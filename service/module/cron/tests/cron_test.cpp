#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "qv/cron/cron.h"
#include "qv/cron/gate.h"
#include "qv/thread.h"

namespace qv::cron {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr milliseconds kPatience{5000};

Clock::WallTime Local(int day, int h, int m) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Records when (on the test clock) and on which thread each run happened.
class Recorder {
 public:
  explicit Recorder(Clock& clock) : clock_(clock) {}
  JobFunc Func() {
    return [this] { Note(0); };
  }
  // A stateful job: each call of the same function object counts up.
  JobFunc CountingFunc() {
    return [this, n = 0]() mutable { Note(++n); };
  }
  std::vector<int> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return times_.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return times_.size();
  }
  Clock::WallTime Time(size_t i) {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }
  std::string ThreadName(size_t i) {
    std::lock_guard lock(mu_);
    return threads_.at(i);
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::WallTime> times_;
  std::vector<std::string> threads_;
  std::vector<int> counts_;

  void Note(int count) {
    std::lock_guard lock(mu_);
    times_.push_back(clock_.Now());
    threads_.push_back(CurrentThreadName());
    counts_.push_back(count);
    cv_.notify_all();
  }
};

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    clock_.Set(Local(10, 17, 30));
    ASSERT_TRUE(m_.Start());
  }
  // Lets the loop see the latest change and go back to sleep on the clock.
  void Settle() {
    ASSERT_TRUE(m_.WaitIdle(kPatience));
    ASSERT_TRUE(clock_.WaitForSleepers(1, kPatience));
  }

  ManualClock clock_;
  Recorder rec_{clock_};  // declared before the runner, so it outlives every run
  Manager m_{clock_};
};

TEST_F(CronTest, ZeroIntervalRunsEverySecond) {
  auto start = clock_.Now();
  auto id = m_.AddJob(seconds(0), rec_.Func());
  EXPECT_EQ(id, 1);
  EXPECT_EQ(m_.NextRun(id), start + seconds(1));
  for (size_t i = 1; i <= 3; ++i) {
    Settle();
    clock_.Advance(seconds(1));
    ASSERT_TRUE(rec_.WaitCount(i));
    EXPECT_EQ(rec_.Time(i - 1), start + seconds(i));
    ASSERT_TRUE(clock_.WaitForSleepers(1, kPatience));
  }
  EXPECT_EQ(rec_.ThreadName(0), "cron-job-1");
}

TEST_F(CronTest, ScheduleJobRunsAtOnceThenOnInterval) {
  auto start = clock_.Now();
  auto id = m_.ScheduleJob(seconds(60), rec_.Func(), {{"09:00:00", "10:00:00"}});  // ranges do not hold the first run
  ASSERT_TRUE(rec_.WaitCount(1));
  EXPECT_EQ(rec_.Time(0), start);
  // The first interval run respects the range: 09:00 the next morning.
  EXPECT_EQ(m_.NextRun(id), Local(11, 9, 0));
  ASSERT_TRUE(m_.UpdateJob(id, seconds(60)));  // ranges cleared
  EXPECT_EQ(m_.NextRun(id), start + seconds(60));
  Settle();
  clock_.Advance(seconds(60));
  ASSERT_TRUE(rec_.WaitCount(2));
  EXPECT_EQ(rec_.Time(1), start + seconds(60));
}

TEST_F(CronTest, ScheduleJobKeepsOneFunctionObject) {
  m_.ScheduleJob(seconds(1), rec_.CountingFunc());
  ASSERT_TRUE(rec_.WaitCount(1));
  EXPECT_EQ(rec_.ThreadName(0), "cron-job-now");
  Settle();
  clock_.Advance(seconds(1));
  ASSERT_TRUE(rec_.WaitCount(2));
  EXPECT_EQ(rec_.Counts(), (std::vector<int>{1, 2}));
}

TEST_F(CronTest, WorkingHoursMoveRunsToOpening) {
  auto id = m_.AddJob(hours(1), rec_.Func(), {{"09:00:00", "18:00:00"}, {"24:00:00", "25:00:00"}});
  EXPECT_EQ(m_.NextRun(id), Local(11, 9, 0));
  Settle();
  clock_.Advance(hours(15) + minutes(29));
  // Just before the opening nothing ran; the loop went back to sleep.
  Settle();
  EXPECT_EQ(rec_.Count(), 0u);
  clock_.Advance(minutes(1));
  ASSERT_TRUE(rec_.WaitCount(1));
  EXPECT_EQ(rec_.Time(0), Local(11, 9, 0));
  ASSERT_TRUE(clock_.WaitForSleepers(1, kPatience));
  EXPECT_EQ(m_.NextRun(id), Local(11, 10, 0));
}

TEST_F(CronTest, UnknownIdsAndIdsNeverReused) {
  EXPECT_FALSE(m_.UpdateJob(42, seconds(5)));
  EXPECT_FALSE(m_.CancelJob(42));
  auto a = m_.AddJob(seconds(5), rec_.Func());
  auto b = m_.AddJob(seconds(5), rec_.Func());
  EXPECT_TRUE(m_.CancelJob(b));
  EXPECT_FALSE(m_.CancelJob(b));
  EXPECT_FALSE(m_.NextRun(b).has_value());
  auto c = m_.AddJob(seconds(5), rec_.Func());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  EXPECT_TRUE(m_.CancelJob(a));
  Settle();
  clock_.Advance(seconds(5));
  ASSERT_TRUE(rec_.WaitCount(1));  // only c ran
  ASSERT_TRUE(clock_.WaitForSleepers(1, kPatience));
  EXPECT_EQ(rec_.Count(), 1u);
  EXPECT_EQ(rec_.ThreadName(0), "cron-job-3");
}

TEST_F(CronTest, UpdateShortensPendingWait) {
  auto start = clock_.Now();
  auto id = m_.AddJob(hours(1), rec_.Func());
  Settle();
  ASSERT_TRUE(m_.UpdateJob(id, seconds(2)));
  Settle();
  clock_.Advance(seconds(2));
  ASSERT_TRUE(rec_.WaitCount(1));
  EXPECT_EQ(rec_.Time(0), start + seconds(2));
}

// A run that outlasts its interval overlaps the next one; each has a thread.
TEST_F(CronTest, SlowRunOverlapsNextRun) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  m_.AddJob(seconds(1), [&] {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --running;
    cv.notify_all();
  });
  for (int i = 1; i <= 2; ++i) {
    Settle();
    clock_.Advance(seconds(1));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return running == i; }));
  }
  EXPECT_TRUE(m_.Stop());
  std::unique_lock lock(mu);
  release = true;
  cv.notify_all();
  // The runs use this test's locals: let them end first.
  ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return running == 0; }));
  EXPECT_EQ(most, 2);
}

TEST_F(CronTest, StopOnceAndRunsFinishOnTheirOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, finished = false;
  m_.ScheduleJob(seconds(10), [&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return started; }));
  }
  EXPECT_TRUE(m_.Stop());  // returns while the run still waits
  EXPECT_FALSE(m_.Stop());
  EXPECT_FALSE(m_.WaitIdle(milliseconds(1)));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(finished);
    release = true;
  }
  cv.notify_all();
  // Changes after Stop are kept and never block; a new Start picks them up.
  auto start = clock_.Now();
  for (int i = 0; i < 150; ++i) m_.CancelJob(m_.AddJob(seconds(1), rec_.Func()));
  m_.AddJob(seconds(1), rec_.Func());
  ASSERT_TRUE(m_.Start());
  Settle();
  clock_.Advance(seconds(1));
  ASSERT_TRUE(rec_.WaitCount(1));
  EXPECT_EQ(rec_.Time(0), start + seconds(1));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return finished; }));
}

TEST(SharedCronTest, RunsFromProcessStartWithSignalsBlocked) {
  EXPECT_TRUE(Shared().WaitIdle(kPatience));
  // The shared runner is never joined: the run keeps its state alive itself.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int blocked = -1;
  };
  auto st = std::make_shared<State>();
  auto id = ScheduleJob(hours(1), [st] {
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    std::lock_guard lock(st->mu);
    st->blocked = sigismember(&cur, SIGTERM) && sigismember(&cur, SIGINT);
    st->cv.notify_all();
  });
  {
    std::unique_lock lock(st->mu);
    ASSERT_TRUE(st->cv.wait_for(lock, kPatience, [&] { return st->blocked >= 0; }));
    EXPECT_EQ(st->blocked, 1);
  }
  EXPECT_TRUE(CancelJob(id));
  EXPECT_FALSE(UpdateJob(id, seconds(1)));
}

// Close waits for a run in progress and keeps every run wrapped before it
// from starting; what is wrapped afterwards runs.
TEST(RunGateTest, CloseWaitsForTheRunAndStopsTheRest) {
  RunGate gate;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  int runs = 0;
  JobFunc slow = gate.Wrap([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++runs;
  });
  JobFunc quick = gate.Wrap([&] {
    std::lock_guard lock(mu);
    ++runs;
  });
  Thread run("gate-run", slow);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered; }));
  }
  std::atomic<bool> closed{false};
  Thread closer("gate-close", [&] {
    gate.Close();
    closed = true;
  });
  // Close cannot finish while the run holds on; nothing here waits on time
  // for that: the run only ends once released, and Close is checked after.
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(closed.load());
    release = true;
  }
  cv.notify_all();
  run.Join();
  closer.Join();
  EXPECT_TRUE(closed.load());
  quick();  // wrapped before Close: does nothing
  gate.Wrap([&] { ++runs; })();
  EXPECT_EQ(runs, 2);
  // A run that closes its own gate (its owner goes away inside it) does not
  // wait for itself.
  gate.Wrap([&] {
    gate.Close();
    ++runs;
  })();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace qv::cron
