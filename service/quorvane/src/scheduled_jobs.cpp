#include "qv/quorvane/scheduled_jobs.h"

#include <fmt/format.h>

#include "qv/service/logger.h"

namespace qv::quorvane {

namespace {

std::vector<cron::TimeRange> Window(const std::string& start, const std::string& end) {
  return {cron::TimeRange{start, end}};
}

// Bits of a module's action entry; a module without one counts as 0.
int Bits(const std::map<std::string, int>& actions, const char* module) {
  auto it = actions.find(module);
  return it == actions.end() ? 0 : it->second;
}

}  // namespace

TaskInfo::TaskInfo(Options options) : o_(std::move(options)) {}

TaskInfo::~TaskInfo() {
  if (subscriber_stop_) subscriber_stop_->Cancel();
  subscriber_.Join();
  closeGate();
}

void TaskInfo::closeGate() { gate_.Close(); }

cron::JobFunc TaskInfo::guarded(std::function<void()> f) const { return gate_.Wrap(std::move(f)); }

void TaskInfo::log(std::string_view line) const {
  if (o_.deps.log) {
    o_.deps.log(line);
    return;
  }
  QVLOG("{}", line);
}

void TaskInfo::scheduleTask(const Context& stop) {
  log("Schedule Task");
  if (!o_.deps.scheduler || subscriber_.Joinable()) return;
  {
    MutexLock lock(mu_);
    const JobDeps& d = o_.deps;
    auto run = [this](const std::function<void()>& f) { return guarded(f); };
    addSingleJob(kJobClientConfig, d.client_config_every, "", "", run(o_.client_config));
    addSingleJob(kJobDeviceInfo, d.device_info_every, "", "", run(o_.device_info));
    log("Job RuntimeCollect start");
    addSingleJob(kJobRuntimeCollect, d.runtime_collect_every, "", "", run(d.runtime_collect));
    log("Job RuntimeReport start");
    addSingleJob(kJobRuntimeReport, d.runtime_report_every, "", "", run(d.runtime_report));
    log("Job UpdateSecurityTrigger start");
    Context ctx = stop;
    addSingleJob(kJobSecurityTrigger, d.security_trigger_every, "", "", guarded([this, ctx] { updateSecurityTrigger(ctx); }));
  }
  // Subscribed here, before the first trigger can be published by a method.
  kvo::Hub hub = o_.deps.hub;  // a copy shares the bus
  kvo::ObserverPtr sub = hub.Subscription(kvo::kSecurityCheckTrigger);
  subscriber_stop_ = stop.Child();
  subscriber_ = Thread("trigger-sub", [this, sub, s = *subscriber_stop_] { subscriber(sub, s); });
}

void TaskInfo::subscriber(kvo::ObserverPtr sub, Context stop) {
  while (true) {
    auto v = sub->Chan().Take(stop);
    if (!v) break;
    const int* bits = std::any_cast<int>(&*v);
    if (!bits) {
      log(fmt::format("TaskUpdateSecurityConfig: ignored a value of type {}", v->type().name()));
      continue;
    }
    runTriggered(*bits);
  }
  // Ends the subscription on stop; after the hub closed it this is no error.
  (void)sub->Unsubscribe();
}

void TaskInfo::runTriggered(int v) {
  log(fmt::format("TaskUpdateSecurityConfig: action-{}\n", v));
  std::map<std::string, int> actions = getActionsWithLock();
  if ((v & Bits(actions, kBaselineCheck)) != 0) {
    if (o_.deps.run_baseline)
      o_.deps.run_baseline();
    else
      log("TaskUpdateSecurityConfig: no baseline check in this build, skipped");
  }
  if ((v & Bits(actions, kProcessCheck)) != 0 && o_.check_process) o_.check_process();
  if ((v & Bits(actions, kSoftwareCheck)) != 0 && o_.check_software) o_.check_software();
}

void TaskInfo::stopTask() {
  log("Stop Task");
  // First no run starts any more and those in progress end (outside the task
  // lock: a run may take it), so none of them adds a job or an action back
  // after the tables are emptied, and no run's line follows the stop.
  closeGate();
  MutexLock lock(mu_);
  stopped_ = true;
  std::vector<std::string> names;
  for (const auto& [name, job] : jobs_) names.push_back(name);
  for (const auto& name : names) deleteSingleJob(name);
  jobs_.clear();
  actions_.clear();
}

void TaskInfo::addSingleJob(const std::string& name, std::chrono::nanoseconds interval, const std::string& start,
                            const std::string& end, cron::JobFunc f) {
  if (jobs_.count(name) != 0) {
    // The job keeps its function: only its timing changes.
    updateSingleJob(name, interval, start, end);
    return;
  }
  std::vector<cron::TimeRange> ranges;
  if (!start.empty() && !end.empty()) ranges = Window(start, end);
  cron::JobId id = o_.deps.scheduler->ScheduleJob(interval, std::move(f), ranges);
  jobs_[name] = JobInfo{id, interval, {start, end}};
  log(fmt::format("Create job-{} key: {}\n", id, name));
}

void TaskInfo::updateSingleJob(const std::string& name, std::chrono::nanoseconds interval, const std::string& start,
                               const std::string& end) {
  auto it = jobs_.find(name);
  if (it == jobs_.end()) return;
  JobInfo& job = it->second;
  // Empty texts mean all day: no window rather than one the runner would
  // log as unreadable and drop.
  std::vector<cron::TimeRange> ranges;
  if (!start.empty() || !end.empty()) ranges = Window(start, end);
  if (!o_.deps.scheduler->UpdateJob(job.id, interval, ranges)) {
    log(fmt::format("Update job-{} failed, key: {}\n", job.id, name));
    return;
  }
  log(fmt::format("Update job-{} key: {}\n", job.id, name));
  job.interval = interval;
  job.timeRange = {start, end};
}

void TaskInfo::deleteSingleJob(const std::string& name) {
  auto it = jobs_.find(name);
  if (it == jobs_.end()) return;
  log(fmt::format("Stop job-{} key: {}\n", it->second.id, name));
  (void)o_.deps.scheduler->CancelJob(it->second.id);  // false only when the runner already dropped it
  jobs_.erase(it);
}

void TaskInfo::addJobWithLock(const std::string& name, std::chrono::nanoseconds interval, std::function<void()> f) {
  if (!o_.deps.scheduler) return;
  MutexLock lock(mu_);
  if (stopped_) return;  // the front end is closing: a watcher late to add its job adds none
  addSingleJob(name, interval, "", "", guarded(std::move(f)));
}

void TaskInfo::addSingleJobWithLock(const std::string& name, std::chrono::nanoseconds interval, const std::string& start,
                                    const std::string& end, cron::JobFunc f) {
  MutexLock lock(mu_);
  addSingleJob(name, interval, start, end, std::move(f));
}

void TaskInfo::updateSingleJobWithLock(const std::string& name, std::chrono::nanoseconds interval,
                                       const std::string& start, const std::string& end) {
  MutexLock lock(mu_);
  updateSingleJob(name, interval, start, end);
}

void TaskInfo::deleteSingleJobWithLock(const std::string& name) {
  MutexLock lock(mu_);
  deleteSingleJob(name);
}

std::optional<JobInfo> TaskInfo::getSingleJobWithLock(const std::string& name) {
  MutexLock lock(mu_);
  auto it = jobs_.find(name);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

void TaskInfo::updateActionsWithLock(const std::string& name, int bits) {
  MutexLock lock(mu_);
  actions_[name] = bits;
}

void TaskInfo::deleteActionsWithLock(const std::string& name) {
  MutexLock lock(mu_);
  actions_.erase(name);
}

std::map<std::string, int> TaskInfo::getActionsWithLock() {
  MutexLock lock(mu_);
  return actions_;
}

void TaskInfo::updateSecurityTrigger(const Context& ctx) {
  if (!o_.deps.fetch_trigger) return;
  auto cfg = o_.deps.fetch_trigger(ctx);
  if (!cfg.ok()) {
    log(fmt::format("Get security trigger failed: {}", cfg.error().Text()));
    return;
  }
  ModuleMap modules;
  if (cfg->Global) {
    modules = {{kBaselineCheck, cfg->Global}, {kSoftwareCheck, cfg->Global}, {kProcessCheck, cfg->Global}};
  } else {
    modules = {{kBaselineCheck, cfg->Baseline}, {kSoftwareCheck, cfg->Software}, {kProcessCheck, cfg->Process}};
  }
  if (o_.deps.store_modules) o_.deps.store_modules(cfg->Modules);
  updateSecurityCrons(modules);
  updateSecurityActions(modules);
}

cron::JobFunc TaskInfo::checkFunc(const std::string& module) const {
  const JobDeps& d = o_.deps;
  std::function<void()> f;
  if (module == kBaselineCheck) {
    if (!d.run_baseline) return guarded([this] { log("baseline_check: no baseline check in this build, skipped"); });
    f = d.run_baseline;
  } else if (module == kSoftwareCheck) {
    f = d.software_check;
  } else if (module == kProcessCheck) {
    f = d.process_check;
  }
  return guarded(f);
}

void TaskInfo::updateSecurityCrons(const ModuleMap& modules) {
  for (const auto& [name, cfg] : modules) {
    if (!cfg) continue;
    if (!cfg->Timer) {
      deleteSingleJobWithLock(name);
      continue;
    }
    const net::TriggerTimer& t = *cfg->Timer;
    if (t.Interval <= 0) continue;
    std::chrono::nanoseconds interval = std::chrono::minutes(t.Interval);
    const auto& [start, end] = t.WorkingTimeRange;
    if (auto job = getSingleJobWithLock(name)) {
      if (job->interval != interval || job->timeRange.start != start || job->timeRange.end != end)
        updateSingleJobWithLock(name, interval, start, end);
      continue;
    }
    addSingleJobWithLock(name, interval, start, end, checkFunc(name));
  }
}

void TaskInfo::updateSecurityActions(const ModuleMap& modules) {
  for (const auto& [name, cfg] : modules) {
    if (!cfg) continue;
    if (cfg->Actions != 0)
      updateActionsWithLock(name, cfg->Actions);
    else
      deleteActionsWithLock(name);
  }
}

}  // namespace qv::quorvane
