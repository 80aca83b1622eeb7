#include "qv/cron/cron.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

namespace qv::cron {
namespace {

constexpr std::chrono::nanoseconds kMinInterval = std::chrono::seconds(1);

std::chrono::nanoseconds AtLeastOneSecond(std::chrono::nanoseconds d) { return std::max(d, kMinInterval); }

// The runner's threads may start before main blocks the signals its run
// loop waits for (INT, TERM); keep them away from these threads so sigwait
// in main still gets them.
void BlockRunSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

Manager::Manager(Clock& clock) : clock_(clock) {}

Manager::~Manager() {
  Stop();
  std::lock_guard lock(runs_mu_);
  runs_.clear();  // joins every run
}

bool Manager::Start() {
  std::lock_guard lock(mu_);
  if (stop_) return false;
  stop_ = Context::Background();
  loop_ = Thread("cron-loop", [this, ctx = *stop_] {
    BlockRunSignals();
    Loop(ctx);
  });
  return true;
}

bool Manager::Stop() {
  Thread loop;
  {
    std::lock_guard lock(mu_);
    if (!stop_) return false;
    stop_->Cancel();
    stop_.reset();
    loop = std::move(loop_);
  }
  idle_cv_.notify_all();
  loop.Join();
  std::lock_guard runs_lock(runs_mu_);
  ReapFinished();
  return true;
}

JobId Manager::AddJob(std::chrono::nanoseconds interval, JobFunc f, const std::vector<TimeRange>& ranges) {
  return Add(interval, std::make_shared<JobFunc>(std::move(f)), ranges);
}

JobId Manager::ScheduleJob(std::chrono::nanoseconds interval, JobFunc f, const std::vector<TimeRange>& ranges) {
  // One function object for the run now and the later ones, as callers expect
  // of a stateful job.
  auto shared = std::make_shared<JobFunc>(std::move(f));
  Trigger(0, shared);
  return Add(interval, shared, ranges);
}

JobId Manager::Add(std::chrono::nanoseconds interval, std::shared_ptr<JobFunc> f, const std::vector<TimeRange>& ranges) {
  Job job;
  job.d = AtLeastOneSecond(interval);
  job.ranges = ParseTimeRanges(ranges);
  job.t = NextTime(clock_.Now(), job.d, job.ranges);
  job.f = std::move(f);
  std::lock_guard lock(mu_);
  job.id = ++current_id_;
  jobs_.push_back(std::move(job));
  Wake();
  return current_id_;
}

bool Manager::UpdateJob(JobId id, std::chrono::nanoseconds interval, const std::vector<TimeRange>& ranges) {
  auto parsed = ParseTimeRanges(ranges);
  std::lock_guard lock(mu_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; });
  if (it == jobs_.end()) return false;
  it->d = AtLeastOneSecond(interval);
  it->ranges = std::move(parsed);
  it->t = NextTime(clock_.Now(), it->d, it->ranges);
  Wake();
  return true;
}

bool Manager::CancelJob(JobId id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; });
  if (it == jobs_.end()) return false;
  jobs_.erase(it);
  Wake();
  return true;
}

std::optional<Clock::WallTime> Manager::NextRun(JobId id) const {
  std::lock_guard lock(mu_);
  for (const auto& j : jobs_)
    if (j.id == id) return j.t;
  return std::nullopt;
}

bool Manager::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return !stop_ || (waiting_ && seen_changes_ == changes_); }) &&
         stop_.has_value();
}

void Manager::Wake() {
  ++changes_;
  if (wait_) wait_->Cancel();
}

// Joins finished runs, so the list stays as short as the number of runs in
// flight. Caller holds runs_mu_.
void Manager::ReapFinished() {
  runs_.remove_if([](const Run& r) { return r.done->load(); });
}

void Manager::Trigger(JobId id, std::shared_ptr<JobFunc> f) {
  std::lock_guard lock(runs_mu_);
  ReapFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Id 0: the immediate run of ScheduleJob, before the job has its id.
  runs_.push_back(Run{Thread(id ? "cron-job-" + std::to_string(id) : std::string("cron-job-now"),
                             [f = std::move(f), done] {
                               BlockRunSignals();
                               (*f)();
                               done->store(true);
                             }),
                      done});
}

std::chrono::nanoseconds Manager::Pass(Clock::WallTime now, bool& any) {
  auto least = std::chrono::nanoseconds::max();
  any = !jobs_.empty();
  for (auto& job : jobs_) {
    if (job.t <= now) {
      Trigger(job.id, job.f);
      job.t = NextTime(now, job.d, job.ranges);
    }
    least = std::min<std::chrono::nanoseconds>(least, job.t - now);
  }
  return least;
}

void Manager::Loop(Context stop) {
  while (true) {
    Context wait = stop;
    bool any = false;
    std::chrono::nanoseconds least{0};
    Clock::MonoTime from;
    {
      std::lock_guard lock(mu_);
      if (stop.Cancelled()) break;
      from = clock_.Mono();
      least = Pass(clock_.Now(), any);
      wait = stop.Child();
      wait_ = wait;
      seen_changes_ = changes_;
      waiting_ = true;
    }
    idle_cv_.notify_all();
    if (any) {
      // Until a point in time, not for a span: a clock that moves between
      // the pass and the sleep (a test's ManualClock) cannot be missed.
      clock_.SleepUntil(from + least, wait);
    } else {
      wait.Wait();
    }
    // Cancelling drops the child's hook on the stop scope.
    wait.Cancel();
    std::lock_guard lock(mu_);
    waiting_ = false;
    wait_.reset();
  }
  std::lock_guard lock(mu_);
  wait_.reset();
}

Manager& Shared() {
  // Never destroyed: job functions may still run while the process exits.
  static Manager* m = [] {
    auto* mgr = new Manager();
    mgr->Start();
    // Stop the loop before exit tears down the clock it reads.
    std::atexit([] { Shared().Stop(); });
    return mgr;
  }();
  return *m;
}

namespace {
// Starts the shared runner when the process starts, before main.
[[maybe_unused]] const bool kStarted = (Shared(), true);
}  // namespace

JobId AddJob(std::chrono::nanoseconds interval, JobFunc f, const std::vector<TimeRange>& ranges) {
  return Shared().AddJob(interval, std::move(f), ranges);
}
JobId ScheduleJob(std::chrono::nanoseconds interval, JobFunc f, const std::vector<TimeRange>& ranges) {
  return Shared().ScheduleJob(interval, std::move(f), ranges);
}
bool UpdateJob(JobId id, std::chrono::nanoseconds interval, const std::vector<TimeRange>& ranges) {
  return Shared().UpdateJob(id, interval, ranges);
}
bool CancelJob(JobId id) { return Shared().CancelJob(id); }
bool Stop() { return Shared().Stop(); }

}  // namespace qv::cron
