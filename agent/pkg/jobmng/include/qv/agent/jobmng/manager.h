// The process-wide registry of cron and daemon jobs, and the scheduler task
// that runs due cron jobs one after the other every tick.
//
// Locking: mu_ guards the two registries, the expected-later names
// (later_), the started jobs' run contexts (run_ctx_), the schedule state (running_, cron_ctx_) and the scheduler wait; a job's run lock (CronEntry::run_mu)
// keeps runs of one cron job from overlapping. Never take mu_ while holding a
// run lock; a cron job's Do runs with no manager lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/agent/jobmng/job.h"
#include "qv/clock.h"
#include "qv/error.h"
#include "qv/task_group.h"

namespace qv::agent::jobmng {

const Error& ErrInvalidJobName();    // "invalid job name"
const Error& ErrDuplicateJobName();  // "duplicate job name"

inline constexpr Duration kDefaultScheduleInterval = std::chrono::seconds(30);

class JobManager {
 public:
  explicit JobManager(Duration schedule_interval, Clock& clock = RealClock());
  ~JobManager();

  Error RegisterCronJob(std::shared_ptr<CronJob> job);
  void DeregisterCronJob(const std::string& name);
  Error RegisterDaemonJob(std::shared_ptr<DaemonJob> job);
  void DeregisterDaemonJob(const std::string& name);

  void StartDaemonJob(const std::string& name);
  void StopDaemonJob(const std::string& name);
  void StartAllDaemonJob();
  void StopAllDaemonJob();
  void IterDaemonJob(const std::function<bool(const std::string&, const std::shared_ptr<DaemonJob>&)>& fn);
  std::shared_ptr<DaemonJob> LoadDaemonJob(const std::string& name);
  std::shared_ptr<CronJob> LoadCronJob(const std::string& name);

  void StartCronJobSchedule();
  void StopCronJobSchedule();
  // Runs the job's Do in the caller's task; an escaping failure is logged
  // and contained.
  void DoCronJobOnce(const std::string& name);

  // Waits until every daemon-job task has ended (true when in time).
  bool WaitDaemonJobs(Duration timeout);

  // Names that callers already use but whose jobs a later release
  // registers: while absent, each is reported once at info level (then at
  // debug) instead of as an error on every call.
  void ExpectLater(const std::vector<std::string>& names);

 private:
  struct CronEntry {
    std::shared_ptr<CronJob> job;
    std::shared_ptr<std::mutex> run_mu = std::make_shared<std::mutex>();
  };
  void SchedulerLoop(Context ctx);
  void RunDue(const Context& ctx);
  std::vector<std::shared_ptr<DaemonJob>> SortedDaemonJobs();
  CronEntry FindCron(const std::string& name, bool* found);
  void LogNotFound(const std::string& name);

  const Duration interval_;
  Clock& clock_;
  const Context daemon_ctx_ = Context::Background().Child();
  WaitGroup cron_wg_;  // the scheduler task, while it runs
  TaskGroup daemon_tasks_;  // one task per started daemon job
  TaskGroup cron_tasks_;    // the scheduler task

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DaemonJob>> daemons_;
  std::map<std::string, CronEntry> crons_;
  bool running_ = false;
  Context cron_ctx_ = Context::Background().Child();
  std::map<std::string, bool> later_;  // expected-later names: reported yet?
  std::map<std::string, Context> run_ctx_;  // the context each started daemon job runs under
};

// The one JobManager of the process (30 s tick), made on first use.
JobManager& GetJobRegistry();

}  // namespace qv::agent::jobmng
