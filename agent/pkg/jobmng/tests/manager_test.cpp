#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include "qv/agent/helper/go.h"
#include "qv/agent/jobmng/manager.h"
#include "qv/agent/log/logger.h"
#include "qv/task_group.h"

using namespace qv::agent;
using namespace std::chrono_literals;
using jobmng::Duration;
using jobmng::TimePoint;

namespace {

class Capture : public log::Sink {
 public:
  void Write(const log::Entry& e) override {
    std::string f;
    for (const auto& [k, v] : e.fields) f += k == "module" ? "" : "[" + v + "] ";
    lines.push_back(log::LevelName(e.level) + " " + f + e.message);
  }
  std::vector<std::string> lines;
  bool Has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

// Counts runs; signals every run.
class CountingJob : public jobmng::BaseCronJob {
 public:
  CountingJob(std::string name, Duration interval, TimePoint made) : BaseCronJob(std::move(name), interval, made) {}
  void Do(const qv::Context&) override {
    if (hook) hook();
    std::lock_guard lock(mu);
    runs.push_back(made_at_run ? made_at_run() : TimePoint{});
    cv.notify_all();
  }
  size_t Runs() {
    std::lock_guard lock(mu);
    return runs.size();
  }
  bool WaitRuns(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return runs.size() >= n; });
  }
  std::function<void()> hook;
  std::function<TimePoint()> made_at_run;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TimePoint> runs;
};

class LoopJob : public jobmng::StandardDaemonJob {
 public:
  LoopJob(std::string name, int64_t prio, std::vector<std::string>* order, std::mutex* mu)
      : StandardDaemonJob(std::move(name), prio), order_(order), mu_(mu) {}

 protected:
  void Run(const qv::Context& ctx) override {
    Note("start ");
    ctx.Wait();
    Note("stop ");
  }

 private:
  void Note(const std::string& what) {
    std::lock_guard lock(*mu_);
    order_->push_back(what + DaemonJobName());
  }
  std::vector<std::string>* order_;
  std::mutex* mu_;
};

}  // namespace

TEST(AgentJobManager, RegistrationErrors) {
  jobmng::JobManager m(30s);
  auto a = std::make_shared<CountingJob>("A", 600s, TimePoint{});
  qv::Error err = m.RegisterCronJob(std::make_shared<CountingJob>("", 1s, TimePoint{}));
  EXPECT_EQ(err.Text(), "job name cannot be empty: invalid job name");
  EXPECT_TRUE(err.Is(jobmng::ErrInvalidJobName()));
  ASSERT_TRUE(m.RegisterCronJob(a).ok());
  err = m.RegisterCronJob(std::make_shared<CountingJob>("A", 1s, TimePoint{}));
  EXPECT_EQ(err.Text(), "A: duplicate job name");
  EXPECT_TRUE(err.Is(jobmng::ErrDuplicateJobName()));
  EXPECT_EQ(m.LoadCronJob("A"), a);
  std::vector<std::string> order;
  std::mutex mu;
  EXPECT_TRUE(m.RegisterDaemonJob(std::make_shared<LoopJob>("A", 1, &order, &mu)).ok());
  err = m.RegisterDaemonJob(std::make_shared<LoopJob>("A", 1, &order, &mu));
  EXPECT_EQ(err.Text(), "A: duplicate job name");
}

TEST(AgentJobManager, UnknownNamesLogged) {
  auto cap = std::make_shared<Capture>();
  log::SetSink(cap);
  {
    jobmng::JobManager m(30s);
    m.StopDaemonJob("nope");
    m.DeregisterDaemonJob("nope");
    m.DoCronJobOnce("nope2");
    m.StopCronJobSchedule();  // none running: returns at once
  }
  log::SetSink(nullptr);
  EXPECT_EQ(cap->lines, (std::vector<std::string>{"error job nope not found", "error job nope2 not found"}));
}

// Names a later release registers are told once, at info level, whichever
// call meets them first; other unknown names stay errors every time.
TEST(AgentJobManager, NamesExpectedLaterToldOnceAtInfo) {
  auto cap = std::make_shared<Capture>();
  log::SetSink(cap);
  const log::Level before = log::GetLevel();
  log::SetLevel(log::Level::kInfo);
  {
    jobmng::JobManager m(30s);
    m.ExpectLater({"LATER_CRONJOB", "LATER_DAEMONJOB"});
    for (int i = 0; i < 3; ++i) m.DoCronJobOnce("LATER_CRONJOB");
    m.StopDaemonJob("LATER_DAEMONJOB");
    m.StartDaemonJob("LATER_DAEMONJOB");
    m.DoCronJobOnce("nope");
    m.DoCronJobOnce("nope");
  }
  log::SetLevel(before);
  log::SetSink(nullptr);
  EXPECT_EQ(cap->lines, (std::vector<std::string>{"info job LATER_CRONJOB not found (not registered yet)",
                                                  "info job LATER_DAEMONJOB not found (not registered yet)",
                                                  "error job nope not found", "error job nope not found"}));
}

TEST(AgentJobManager, DaemonJobsStartHighFirstStopLowFirst) {
  auto cap = std::make_shared<Capture>();
  log::SetSink(cap);
  std::vector<std::string> order;
  std::mutex mu;
  jobmng::JobManager m(30s);
  for (auto [n, p] : std::vector<std::pair<std::string, int>>{{"LOW", 1}, {"HIGH", 100}, {"MID", 50}}) {
    ASSERT_TRUE(m.RegisterDaemonJob(std::make_shared<LoopJob>(n, p, &order, &mu)).ok());
  }
  m.StartAllDaemonJob();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (order.size() == 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  size_t before = cap->lines.size();
  m.StartDaemonJob("HIGH");  // running: neither logs nor launches
  EXPECT_EQ(cap->lines.size(), before);
  m.StopAllDaemonJob();
  ASSERT_TRUE(m.WaitDaemonJobs(5s));
  log::SetSink(nullptr);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()),
            (std::vector<std::string>{"stop LOW", "stop MID", "stop HIGH"}));
  EXPECT_TRUE(cap->Has("info start daemon job [HIGH]"));
  EXPECT_TRUE(cap->Has("info HIGH started"));
  EXPECT_LT(std::find(cap->lines.begin(), cap->lines.end(), "info start daemon job [HIGH]"),
            std::find(cap->lines.begin(), cap->lines.end(), "info start daemon job [LOW]"));
  // Stopped jobs start again by name.
  m.StartDaemonJob("LOW");
  for (int i = 0; i < 500 && !m.LoadDaemonJob("LOW")->IsRunning(); ++i) std::this_thread::sleep_for(10ms);
  m.DeregisterDaemonJob("LOW");
  EXPECT_EQ(m.LoadDaemonJob("LOW"), nullptr);
  ASSERT_TRUE(m.WaitDaemonJobs(5s));
}

TEST(AgentJobManager, ScheduleRunsAtFirstTickStrictlyAfterNextTime) {
  qv::ManualClock clock(std::chrono::system_clock::from_time_t(1000000));
  jobmng::JobManager m(30s, clock);
  TimePoint t0 = clock.Now();
  auto job = std::make_shared<CountingJob>("JOB", 600s, t0);
  job->made_at_run = [&] { return clock.Now(); };
  // Runs every tick, last in name order: marks that a tick was handled.
  auto probe = std::make_shared<CountingJob>("zz_probe", 1ns, t0);
  ASSERT_TRUE(m.RegisterCronJob(job).ok());
  ASSERT_TRUE(m.RegisterCronJob(probe).ok());
  m.StartCronJobSchedule();
  for (int tick = 1; tick <= 44; ++tick) {
    ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
    clock.Advance(30s);
    ASSERT_TRUE(probe->WaitRuns(tick));
  }
  m.StopCronJobSchedule();
  // T+30, then the first tick after T+630 (T+660), then after T+1260 (T+1290).
  ASSERT_EQ(job->runs.size(), 3u);
  EXPECT_EQ(job->runs[0] - t0, 30s);
  EXPECT_EQ(job->runs[1] - t0, 660s);
  EXPECT_EQ(job->runs[2] - t0, 1290s);
}

TEST(AgentJobManager, NextTimeEqualToNowIsNotRun) {
  qv::ManualClock clock(std::chrono::system_clock::from_time_t(1000000));
  jobmng::JobManager m(30s, clock);
  auto job = std::make_shared<CountingJob>("JOB", 600s, clock.Now() + 30s);
  auto probe = std::make_shared<CountingJob>("zz_probe", 1ns, clock.Now());
  ASSERT_TRUE(m.RegisterCronJob(job).ok());
  ASSERT_TRUE(m.RegisterCronJob(probe).ok());
  m.StartCronJobSchedule();
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  clock.Advance(30s);
  ASSERT_TRUE(probe->WaitRuns(1));
  EXPECT_EQ(job->Runs(), 0u);
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  clock.Advance(30s);
  ASSERT_TRUE(probe->WaitRuns(2));
  EXPECT_EQ(job->Runs(), 1u);
  m.StopCronJobSchedule();
}

TEST(AgentJobManager, FailingDoRestartsScheduleAndRunsAgain) {
  auto cap = std::make_shared<Capture>();
  log::SetSink(cap);
  qv::ManualClock clock(std::chrono::system_clock::from_time_t(1000000));
  jobmng::JobManager m(30s, clock);
  auto job = std::make_shared<CountingJob>("BAD", 600s, clock.Now());
  std::atomic<int> calls{0};
  job->hook = [&] {
    if (calls++ == 0) throw std::runtime_error("boom");
  };
  ASSERT_TRUE(m.RegisterCronJob(job).ok());
  m.StartCronJobSchedule();
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  clock.Advance(30s);
  // The restarted schedule sleeps again; the job is still due.
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  clock.Advance(30s);
  ASSERT_TRUE(job->WaitRuns(1));
  m.StopCronJobSchedule();
  log::SetSink(nullptr);
  auto at = std::find(cap->lines.begin(), cap->lines.end(), "info JobMng Scheduler stopped");
  ASSERT_NE(at, cap->lines.end());
  ASSERT_GE(cap->lines.end() - at, 4);
  EXPECT_EQ(at[1], "error boom");
  EXPECT_EQ(at[2].rfind("error ", 0), 0u);  // the stack line
  EXPECT_EQ(at[2].find('\n'), std::string::npos);
  EXPECT_EQ(at[3], "info JobMng Scheduler started");
}

TEST(AgentJobManager, DoCronJobOnceContainsFailureAndWaitsForRunningDo) {
  jobmng::JobManager m(30s);
  auto job = std::make_shared<CountingJob>("J", 600s, TimePoint{});
  std::atomic<bool> inside{false};
  std::atomic<int> overlap{0};
  job->hook = [&] {
    if (inside.exchange(true)) overlap++;
    std::this_thread::sleep_for(50ms);
    inside = false;
    throw std::runtime_error("fails");
  };
  ASSERT_TRUE(m.RegisterCronJob(job).ok());
  std::thread t([&] { m.DoCronJobOnce("J"); });
  m.DoCronJobOnce("J");
  t.join();
  EXPECT_EQ(overlap.load(), 0);
}

// The agent's task lines around a contained failure: start, end, the
// exception's message, then the stack where it was caught; a returned error
// by its text.
TEST(AgentTasks, FailureIsContainedAndLogged) {
  auto cap = std::make_shared<Capture>();
  log::SetSink(cap);
  std::vector<std::string> names;
  {
    std::mutex mu;
    qv::TaskGroup group([&](const std::string& name, const qv::Error& why) {
      helper::LogTaskFailure(name, why);
      std::lock_guard lock(mu);
      names.push_back(name);
    });
    ASSERT_TRUE(group.Go("T", helper::Logged("T", [] { throw std::runtime_error("x"); })));
    ASSERT_TRUE(group.WaitFor(5s));
    ASSERT_TRUE(group.GoFallible("E", [] { return qv::Error("no disk"); }));
  }
  log::SetSink(nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"T", "E"}));
  ASSERT_EQ(cap->lines.size(), 5u);
  EXPECT_EQ(cap->lines[0], "info T started");
  EXPECT_EQ(cap->lines[1], "info T stopped");
  EXPECT_EQ(cap->lines[2], "error x");
  EXPECT_EQ(cap->lines[3].rfind("error caught at: ", 0), 0u);  // the stack where it was caught
  EXPECT_EQ(cap->lines[4], "error no disk");
}

namespace {

// A daemon job whose start is held at a gate, so a stop can come first.
class GatedJob : public jobmng::BaseDaemonJob {
 public:
  GatedJob() : BaseDaemonJob("GATED", 1) {}
  void Start(const qv::Context& ctx) override {
    gate.Wait();
    if (!CASToRunningTrue()) return;
    std::unique_lock lock(mu);
    job_ctx = ctx.Child();
    lock.unlock();
    job_ctx.Wait();
    (void)CASToRunningFalse();
  }
  void Stop() override {
    std::unique_lock lock(mu);
    if (IsRunning()) job_ctx.Cancel();
  }
  void Wait() override {}
  qv::Context gate = qv::Context::Background().Child();  // cancelled: the start goes on
  std::mutex mu;
  qv::Context job_ctx = qv::Context::Background();
};

}  // namespace

TEST(AgentJobManager, StopBeforeTheStartBeganStillEndsTheJob) {
  for (bool deregister : {true, false}) {
    SCOPED_TRACE(deregister ? "deregistered" : "stopped");
    jobmng::JobManager m(30s);
    auto job = std::make_shared<GatedJob>();
    ASSERT_TRUE(m.RegisterDaemonJob(job).ok());
    m.StartDaemonJob("GATED");
    if (deregister) {
      m.DeregisterDaemonJob("GATED");
    } else {
      m.StopDaemonJob("GATED");
    }
    job->gate.Cancel();
    EXPECT_TRUE(m.WaitDaemonJobs(10s)) << "the job went on running after its stop";
  }
}
