#include "qv/quorvane/scheduled_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace qv::quorvane {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::chrono::milliseconds kPatience{5000};

// What the jobs and the subscriber did, in order, and the tables' log lines.
class Recorder {
 public:
  std::function<void()> Note(std::string what) {
    return [this, what] {
      std::lock_guard lock(mu_);
      done_.push_back(what);
      cv_.notify_all();
    };
  }
  void Log(std::string_view line) {
    std::lock_guard lock(mu_);
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines_.push_back(l);
    cv_.notify_all();
  }
  // Waits until `what` has happened n times in all.
  bool Wait(const std::string& what, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return CountLocked(what) >= n; });
  }
  bool WaitLine(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  int Count(const std::string& what) {
    std::lock_guard lock(mu_);
    return CountLocked(what);
  }
  std::vector<std::string> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // The log lines since the last call.
  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  int CountLocked(const std::string& what) const { return static_cast<int>(std::count(done_.begin(), done_.end(), what)); }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> done_;
  std::vector<std::string> lines_;
};

net::TriggerConfig Trigger(int interval, std::string start, std::string end, int actions) {
  return net::TriggerConfig{net::TriggerTimer{interval, {std::move(start), std::move(end)}}, actions};
}
net::TriggerConfig NoTimer(int actions) { return net::TriggerConfig{std::nullopt, actions}; }

// 12:00 local time on a working day, so that windows are placed knowingly.
Clock::WallTime LocalNoon() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 10;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

class ScheduledJobsTest : public ::testing::Test {
 protected:
  ScheduledJobsTest() : clock_(LocalNoon()), runner_(clock_) {
    EXPECT_TRUE(runner_.Start());
  }
  ~ScheduledJobsTest() override {
    task_.reset();
    runner_.Stop();
  }

  TaskInfo& Make(bool with_baseline = true) {
    TaskInfo::Options o;
    o.deps.scheduler = &runner_;
    o.deps.hub = hub_;
    o.deps.fetch_trigger = [this](const Context&) -> Result<net::SecurityTriggerConfig> {
      rec_.Note("fetch")();
      std::lock_guard lock(cfg_mu_);
      return cfg_;
    };
    o.deps.store_modules = [this](int m) { modules_ = m; };
    o.deps.runtime_collect = rec_.Note("collect");
    o.deps.runtime_report = rec_.Note("report");
    if (with_baseline) o.deps.run_baseline = rec_.Note("baseline");
    o.deps.software_check = rec_.Note("software job");
    o.deps.process_check = rec_.Note("process job");
    o.deps.log = [this](std::string_view l) { rec_.Log(l); };
    o.client_config = rec_.Note("client config");
    o.device_info = rec_.Note("device info");
    o.check_process = rec_.Note("process");
    o.check_software = rec_.Note("software");
    task_ = std::make_unique<TaskInfo>(std::move(o));
    return *task_;
  }
  // The runner has seen every change and sleeps on the test clock.
  void Settle() {
    ASSERT_TRUE(runner_.WaitIdle(kPatience));
    ASSERT_TRUE(clock_.WaitForSleepers(1, kPatience));
  }
  void Serve(Result<net::SecurityTriggerConfig> c) {
    std::lock_guard lock(cfg_mu_);
    cfg_ = std::move(c);
  }

  ManualClock clock_;
  cron::Manager runner_;
  kvo::Hub hub_;
  Recorder rec_;
  std::mutex cfg_mu_;
  Result<net::SecurityTriggerConfig> cfg_{net::SecurityTriggerConfig{}};
  std::atomic<int> modules_{-1};
  Context stop_ = Context::Background().Child();
  std::unique_ptr<TaskInfo> task_;
};

// Every fixed job runs once right after start-up, without waiting for its
// interval, and then at its interval on the runner's clock.
TEST_F(ScheduledJobsTest, FixedJobsRunAtOnceThenAtTheirIntervals) {
  TaskInfo& t = Make();
  t.scheduleTask(stop_);
  for (const char* what : {"client config", "device info", "collect", "report", "fetch"}) EXPECT_TRUE(rec_.Wait(what)) << what;
  EXPECT_EQ(rec_.TakeLines(), (std::vector<std::string>{
                                  "Schedule Task", "Create job-1 key: client_config", "Create job-2 key: device_info",
                                  "Job RuntimeCollect start", "Create job-3 key: runtime_collect",
                                  "Job RuntimeReport start", "Create job-4 key: runtime_report",
                                  "Job UpdateSecurityTrigger start", "Create job-5 key: security_trigger"}));
  Settle();
  clock_.Advance(seconds(30));
  EXPECT_TRUE(rec_.Wait("collect", 2));
  Settle();
  clock_.Advance(seconds(30));
  EXPECT_TRUE(rec_.Wait("collect", 3));
  EXPECT_TRUE(rec_.Wait("fetch", 2));
  EXPECT_EQ(rec_.Count("device info"), 1);
  EXPECT_EQ(rec_.Count("report"), 1);
}

// One refresh after another, each with the lines it must log (and nothing
// else) and the tables it must leave.
TEST_F(ScheduledJobsTest, RefreshesFollowTheServersConfiguration) {
  TaskInfo& t = Make();
  struct Step {
    const char* name;
    net::SecurityTriggerConfig cfg;
    std::vector<std::string> lines;
    std::map<std::string, int> actions;
    std::vector<std::string> jobs;  // security jobs left, with their windows
  };
  net::SecurityTriggerConfig global{14, Trigger(30, "9:00:00", "18:00:00", 6), {}, {}, {}};
  net::SecurityTriggerConfig moved = global;
  moved.Global = Trigger(30, "10:00:00", "18:00:00", 6);
  net::SecurityTriggerConfig split{2, {}, NoTimer(0), Trigger(0, "", "", 8), {}};
  net::SecurityTriggerConfig longer{2, {}, {}, Trigger(45, "", "", 8), {}};
  const Step steps[] = {
      {"global",
       global,
       {"Create job-1 key: baseline_check", "Create job-2 key: process_check", "Create job-3 key: software_check"},
       {{"baseline_check", 6}, {"process_check", 6}, {"software_check", 6}},
       {"baseline_check 9:00:00-18:00:00", "process_check 9:00:00-18:00:00", "software_check 9:00:00-18:00:00"}},
      {"unchanged", global, {}, {{"baseline_check", 6}, {"process_check", 6}, {"software_check", 6}},
       {"baseline_check 9:00:00-18:00:00", "process_check 9:00:00-18:00:00", "software_check 9:00:00-18:00:00"}},
      {"window moved",
       moved,
       {"Update job-1 key: baseline_check", "Update job-2 key: process_check", "Update job-3 key: software_check"},
       {{"baseline_check", 6}, {"process_check", 6}, {"software_check", 6}},
       {"baseline_check 10:00:00-18:00:00", "process_check 10:00:00-18:00:00", "software_check 10:00:00-18:00:00"}},
      // Baseline loses its timer and its actions; process has interval 0
      // (skipped, its job kept) but new actions; software is absent.
      {"per module",
       split,
       {"Stop job-1 key: baseline_check"},
       {{"process_check", 8}, {"software_check", 6}},
       {"process_check 10:00:00-18:00:00", "software_check 10:00:00-18:00:00"}},
      {"longer all day", longer, {"Update job-2 key: process_check"}, {{"process_check", 8}, {"software_check", 6}},
       {"process_check -", "software_check 10:00:00-18:00:00"}},
  };
  for (const auto& s : steps) {
    Serve(s.cfg);
    t.updateSecurityTrigger(stop_);
    std::vector<std::string> lines = rec_.TakeLines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, s.lines) << s.name;
    EXPECT_EQ(t.getActionsWithLock(), s.actions) << s.name;
    EXPECT_EQ(modules_, s.cfg.Modules) << s.name;
    std::vector<std::string> jobs;
    for (const char* m : {kBaselineCheck, kProcessCheck, kSoftwareCheck})
      if (auto j = t.getSingleJobWithLock(m)) {
        jobs.push_back(std::string(m) + " " + (j->timeRange.start.empty() ? "-" : j->timeRange.start + "-" + j->timeRange.end));
        EXPECT_TRUE(runner_.NextRun(j->id).has_value()) << s.name << " " << m;
      }
    EXPECT_EQ(jobs, s.jobs) << s.name;
  }
  EXPECT_EQ(t.getSingleJobWithLock(kProcessCheck)->interval, minutes(45));
  // Each new job ran its check once at once; the updates ran nothing.
  ASSERT_TRUE(runner_.WaitIdle(kPatience));
  for (const char* what : {"baseline", "process job", "software job"}) {
    EXPECT_TRUE(rec_.Wait(what)) << what;
    EXPECT_EQ(rec_.Count(what), 1) << what;
  }
}

// A changed window moves the next run into it; it does not run the check.
TEST_F(ScheduledJobsTest, AWindowMovesTheNextRun) {
  TaskInfo& t = Make();
  Serve(net::SecurityTriggerConfig{2, {}, Trigger(1, "", "", 2), {}, {}});
  t.updateSecurityTrigger(stop_);
  auto job = t.getSingleJobWithLock(kBaselineCheck);
  ASSERT_TRUE(job);
  EXPECT_EQ(*runner_.NextRun(job->id), clock_.Now() + minutes(1));
  // At noon a morning window has ended: the next run is at its start
  // tomorrow, not in a minute.
  Serve(net::SecurityTriggerConfig{2, {}, Trigger(1, "9:00:00", "10:00:00", 2), {}, {}});
  t.updateSecurityTrigger(stop_);
  EXPECT_EQ(*runner_.NextRun(job->id), clock_.Now() + std::chrono::hours(21));
  // The run at scheduling happens on a thread of its own: wait for it, and
  // then for the runner, before saying there was no other.
  ASSERT_TRUE(rec_.Wait("baseline"));
  ASSERT_TRUE(runner_.WaitIdle(kPatience));
  EXPECT_EQ(rec_.Count("baseline"), 1);
}

TEST_F(ScheduledJobsTest, AConfigurationThatCannotBeHadChangesNothing) {
  TaskInfo& t = Make();
  Serve(net::SecurityTriggerConfig{6, Trigger(5, "", "", 16), {}, {}, {}});
  t.updateSecurityTrigger(stop_);
  (void)rec_.TakeLines();
  Serve(Error("security trigger: unknown module bits in modules 18 (known: 2 baseline, 4 software, 8 process)"));
  t.updateSecurityTrigger(stop_);
  EXPECT_EQ(rec_.TakeLines(), (std::vector<std::string>{"Get security trigger failed: security trigger: unknown module "
                                                        "bits in modules 18 (known: 2 baseline, 4 software, 8 process)"}));
  EXPECT_EQ(modules_, 6);
  EXPECT_EQ(t.getActionsWithLock().size(), 3u);
  EXPECT_TRUE(t.getSingleJobWithLock(kSoftwareCheck));
}

// The subscriber runs the selected checks one after another in the order
// baseline, process, software; a bit nobody holds runs nothing.
TEST_F(ScheduledJobsTest, TriggeredChecksRunInTheirOrder) {
  TaskInfo& t = Make();
  t.scheduleTask(stop_);
  ASSERT_TRUE(rec_.Wait("fetch"));
  t.updateActionsWithLock(kSoftwareCheck, 16 | 4);
  t.updateActionsWithLock(kProcessCheck, 16);
  t.updateActionsWithLock(kBaselineCheck, 16 | 2);
  auto before = rec_.Done().size();
  for (int bit : {16, 32, 4}) ASSERT_TRUE(hub_.Publish(kvo::kSecurityCheckTrigger, bit).ok());
  ASSERT_TRUE(rec_.WaitLine("TaskUpdateSecurityConfig: action-4"));
  ASSERT_TRUE(rec_.Wait("software", 2));
  auto done = rec_.Done();
  std::vector<std::string> checks;
  for (size_t i = before; i < done.size(); ++i)
    if (done[i] == "baseline" || done[i] == "process" || done[i] == "software") checks.push_back(done[i]);
  EXPECT_EQ(checks, (std::vector<std::string>{"baseline", "process", "software", "software"}));
}

TEST_F(ScheduledJobsTest, WithoutABaselineCheckTheBaselineIsSkipped) {
  TaskInfo& t = Make(false);
  t.updateActionsWithLock(kBaselineCheck, 2);
  t.updateActionsWithLock(kProcessCheck, 2);
  t.runTriggered(2);
  EXPECT_EQ(rec_.Done(), (std::vector<std::string>{"process"}));
  Serve(net::SecurityTriggerConfig{2, {}, Trigger(5, "", "", 2), {}, {}});
  t.updateSecurityTrigger(stop_);
  EXPECT_TRUE(rec_.WaitLine("baseline_check: no baseline check in this build, skipped"));
}

// The stop empties both tables and cancels every job at the runner; the
// subscriber ends with the stop context.
TEST_F(ScheduledJobsTest, StopTaskCancelsEveryJob) {
  TaskInfo& t = Make();
  t.scheduleTask(stop_);
  Serve(net::SecurityTriggerConfig{2, {}, Trigger(5, "", "", 2), {}, {}});
  ASSERT_TRUE(rec_.Wait("fetch"));
  t.updateSecurityTrigger(stop_);
  ASSERT_TRUE(rec_.Wait("baseline"));
  auto ids = std::vector<cron::JobId>{};
  for (const char* n : {kJobClientConfig, kJobDeviceInfo, kJobRuntimeCollect, kJobRuntimeReport, kJobSecurityTrigger, kBaselineCheck})
    ids.push_back(t.getSingleJobWithLock(n)->id);
  (void)rec_.TakeLines();
  t.stopTask();
  // Runs started at scheduling may still be ending while the stop waits
  // for them; what the stop itself says is its first line and one line a job.
  auto lines = rec_.TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Stop Task");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Stop job-", 0) == 0; }), 6);
  const int baseline_runs = rec_.Count("baseline");
  for (cron::JobId id : ids) EXPECT_FALSE(runner_.NextRun(id).has_value()) << id;
  EXPECT_TRUE(t.getActionsWithLock().empty());
  EXPECT_FALSE(t.getSingleJobWithLock(kJobDeviceInfo));
  stop_.Cancel();
  task_.reset();
  ASSERT_TRUE(runner_.WaitIdle(kPatience));
  clock_.Advance(minutes(30));
  ASSERT_TRUE(runner_.WaitIdle(kPatience));
  EXPECT_EQ(rec_.Count("baseline"), baseline_runs);  // nothing ran after the stop
}

// The front end's own job ("report_ip") is in the table like the fixed
// ones: it runs at once and at its interval, stopTask cancels it, and one
// added after the stop is not scheduled at all.
TEST_F(ScheduledJobsTest, OwnJobLivesInTheTable) {
  TaskInfo& t = Make();
  t.addJobWithLock(kJobReportIP, minutes(5), rec_.Note("report ip"));
  ASSERT_TRUE(rec_.Wait("report ip"));
  auto job = t.getSingleJobWithLock(kJobReportIP);
  ASSERT_TRUE(job);
  Settle();
  clock_.Advance(minutes(5));
  ASSERT_TRUE(rec_.Wait("report ip", 2));
  t.stopTask();
  EXPECT_FALSE(runner_.NextRun(job->id).has_value());
  EXPECT_FALSE(t.getSingleJobWithLock(kJobReportIP));
  t.addJobWithLock(kJobReportIP, minutes(5), rec_.Note("late"));
  EXPECT_FALSE(t.getSingleJobWithLock(kJobReportIP));
  ASSERT_TRUE(runner_.WaitIdle(kPatience));
  clock_.Advance(minutes(30));
  ASSERT_TRUE(runner_.WaitIdle(kPatience));
  EXPECT_EQ(rec_.Count("report ip"), 2);
  EXPECT_EQ(rec_.Count("late"), 0);
}

}  // namespace
}  // namespace qv::quorvane
