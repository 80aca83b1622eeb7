#include "qv/agent/jobmng/manager.h"

#include <algorithm>
#include <utility>

#include "qv/agent/helper/go.h"
#include "qv/agent/log/logger.h"
#include "qv/defer.h"

namespace qv::agent::jobmng {

namespace {
const log::Logger& Lg() { return log::JobManagerLogger(); }
}  // namespace

const Error& ErrInvalidJobName() {
  static const Error e("invalid job name");
  return e;
}
const Error& ErrDuplicateJobName() {
  static const Error e("duplicate job name");
  return e;
}

JobManager::JobManager(Duration schedule_interval, Clock& clock)
    : interval_(schedule_interval),
      clock_(clock),
      daemon_tasks_(helper::LogTaskFailure),
      // A scheduler that failed is started again.
      cron_tasks_([this](const std::string& name, const Error& why) {
        helper::LogTaskFailure(name, why);
        if (why.Is(ErrUncaughtException())) StartCronJobSchedule();
      }) {}

void JobManager::ExpectLater(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const auto& name : names) later_.emplace(name, false);
}

void JobManager::LogNotFound(const std::string& name) {
  bool later = false, told = false;
  {
    std::lock_guard lock(mu_);
    auto it = later_.find(name);
    later = it != later_.end();
    if (later) told = std::exchange(it->second, true);
  }
  if (!later) {
    Lg().Error("job " + name + " not found");
  } else if (!told) {
    Lg().Info("job " + name + " not found (not registered yet)");
  } else {
    Lg().Debug("job " + name + " not found (not registered yet)");
  }
}

JobManager::~JobManager() {
  {
    std::lock_guard lock(mu_);
    cron_ctx_.Cancel();  // a scheduler restarted from here on ends at once
  }
  cron_tasks_.Close();
  StopCronJobSchedule();
  daemon_tasks_.Close();
}

Error JobManager::RegisterCronJob(std::shared_ptr<CronJob> job) {
  std::string name = job->CronJobName();
  if (name.empty()) return ErrInvalidJobName().Wrap("job name cannot be empty");
  {
    std::lock_guard lock(mu_);
    if (crons_.count(name) != 0) return ErrDuplicateJobName().Wrap(name);
    crons_[name] = CronEntry{std::move(job)};
  }
  Lg().Info("register cron job [" + name + "]");
  return {};
}

void JobManager::DeregisterCronJob(const std::string& name) {
  Lg().Info("deregister cron job [" + name + "]");
  std::lock_guard lock(mu_);
  crons_.erase(name);
}

Error JobManager::RegisterDaemonJob(std::shared_ptr<DaemonJob> job) {
  std::string name = job->DaemonJobName();
  if (name.empty()) return ErrInvalidJobName().Wrap("job name cannot be empty");
  {
    std::lock_guard lock(mu_);
    if (daemons_.count(name) != 0) return ErrDuplicateJobName().Wrap(name);
    daemons_[name] = std::move(job);
  }
  Lg().Info("register daemon job [" + name + "]");
  return {};
}

void JobManager::DeregisterDaemonJob(const std::string& name) {
  if (LoadDaemonJob(name) == nullptr) return;
  StopDaemonJob(name);
  Lg().Info("deregister daemon job [" + name + "]");
  std::lock_guard lock(mu_);
  daemons_.erase(name);
}

std::shared_ptr<DaemonJob> JobManager::LoadDaemonJob(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = daemons_.find(name);
  return it == daemons_.end() ? nullptr : it->second;
}

std::shared_ptr<CronJob> JobManager::LoadCronJob(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = crons_.find(name);
  return it == crons_.end() ? nullptr : it->second.job;
}

void JobManager::StartDaemonJob(const std::string& name) {
  auto job = LoadDaemonJob(name);
  if (job == nullptr) {
    LogNotFound(name);
    return;
  }
  if (job->IsRunning()) return;
  Lg().Info("start daemon job [" + name + "]");
  // A context of its own, so that a stop that comes before the task has
  // begun the job still ends it (the job's own Stop sees nothing running).
  Context run = Context::Background();
  {
    std::lock_guard lock(mu_);
    auto it = run_ctx_.find(name);
    if (it == run_ctx_.end()) it = run_ctx_.emplace(name, daemon_ctx_.Child()).first;
    run = it->second;  // a start already under way shares it
  }
  daemon_tasks_.Go(name, helper::Logged(name, [job, run] {
                     job->Start(run);
                     job->Wait();
                   }));
}

void JobManager::StopDaemonJob(const std::string& name) {
  auto job = LoadDaemonJob(name);
  if (job == nullptr) {
    LogNotFound(name);
    return;
  }
  Lg().Info("stop daemon job [" + name + "]");
  job->Stop();
  std::lock_guard lock(mu_);
  if (auto it = run_ctx_.find(name); it != run_ctx_.end()) {
    it->second.Cancel();
    run_ctx_.erase(it);
  }
}

std::vector<std::shared_ptr<DaemonJob>> JobManager::SortedDaemonJobs() {
  std::vector<std::shared_ptr<DaemonJob>> jobs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, j] : daemons_) jobs.push_back(j);
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a->Priority() < b->Priority(); });
  return jobs;
}

void JobManager::StartAllDaemonJob() {
  auto jobs = SortedDaemonJobs();
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) StartDaemonJob((*it)->DaemonJobName());
}

void JobManager::StopAllDaemonJob() {
  for (const auto& j : SortedDaemonJobs()) StopDaemonJob(j->DaemonJobName());
}

void JobManager::IterDaemonJob(const std::function<bool(const std::string&, const std::shared_ptr<DaemonJob>&)>& fn) {
  std::vector<std::pair<std::string, std::shared_ptr<DaemonJob>>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(daemons_.begin(), daemons_.end());
  }
  for (const auto& [n, j] : copy) {
    if (!fn(n, j)) return;
  }
}

bool JobManager::WaitDaemonJobs(Duration timeout) { return daemon_tasks_.WaitFor(timeout); }

void JobManager::StartCronJobSchedule() {
  Context ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    if (running_) {
      Lg().Error("cron job schedule has been started");
      return;
    }
    running_ = true;
    ctx = cron_ctx_;
    cron_wg_.Add();
  }
  const std::string name = "JobMng Scheduler";
  if (!cron_tasks_.Go(name, helper::Logged(name, [this, ctx] { SchedulerLoop(ctx); }))) {
    // Closing, or no thread to be had: the schedule is not running.
    std::lock_guard lock(mu_);
    running_ = false;
    cron_wg_.Done();
  }
}

void JobManager::SchedulerLoop(Context ctx) {
  Defer exit([this] {
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    cron_wg_.Done();
  });
  auto next = clock_.Mono() + interval_;
  for (;;) {
    if (clock_.Sleep(next - clock_.Mono(), ctx) || ctx.Cancelled()) return;
    RunDue(ctx);
    // A ticker keeps one tick while busy and drops the rest.
    auto now = clock_.Mono();
    next += interval_;
    while (next + interval_ <= now) next += interval_;
  }
}

void JobManager::RunDue(const Context& ctx) {
  std::vector<CronEntry> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, e] : crons_) entries.push_back(e);
  }
  for (const auto& e : entries) {
    if (ctx.Cancelled()) return;
    auto now = clock_.Now();
    if (now - e.job->GetNextScheduledTime() <= Duration::zero()) continue;
    Lg().Info("invoke cron job [" + e.job->CronJobName() + "]");
    {
      std::lock_guard run(*e.run_mu);
      e.job->Do(ctx);
    }
    e.job->SetNextScheduledTime(now + e.job->GetInterval());
  }
}

void JobManager::StopCronJobSchedule() {
  {
    std::lock_guard lock(mu_);
    cron_ctx_.Cancel();
  }
  cron_wg_.Wait();
  std::lock_guard lock(mu_);
  cron_ctx_ = Context::Background().Child();
}

JobManager::CronEntry JobManager::FindCron(const std::string& name, bool* found) {
  std::lock_guard lock(mu_);
  auto it = crons_.find(name);
  *found = it != crons_.end();
  return *found ? it->second : CronEntry{};
}

void JobManager::DoCronJobOnce(const std::string& name) {
  bool found = false;
  CronEntry e = FindCron(name, &found);
  if (!found) {
    LogNotFound(name);
    return;
  }
  Context ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    ctx = cron_ctx_;
  }
  std::lock_guard run(*e.run_mu);
  // A failing run is logged and contained: the caller is an event task.
  (void)helper::RunRecovered([&] { e.job->Do(ctx); }, "");
}

JobManager& GetJobRegistry() {
  static JobManager* registry = new JobManager(kDefaultScheduleInterval);  // lives for the process
  return *registry;
}

}  // namespace qv::agent::jobmng
