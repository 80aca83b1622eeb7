// The front end's named jobs on the interval job runner and the security
// checks the management server's trigger configuration asks for: the job
// table (name to scheduler id, interval and daily window), the action table
// (check module to trigger bits), their refresh from the server, and the
// subscriber that runs the checks a published trigger bit selects.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/context.h"
#include "qv/cron/cron.h"
#include "qv/cron/gate.h"
#include "qv/error.h"
#include "qv/kvo/kvo.h"
#include "qv/mutex.h"
#include "qv/net/api.h"
#include "qv/thread.h"

namespace qv::quorvane {

// Names of the jobs and check modules.
inline constexpr char kJobClientConfig[] = "client_config";
inline constexpr char kJobDeviceInfo[] = "device_info";
inline constexpr char kJobRuntimeCollect[] = "runtime_collect";
inline constexpr char kJobRuntimeReport[] = "runtime_report";
inline constexpr char kJobSecurityTrigger[] = "security_trigger";
inline constexpr char kJobReportIP[] = "report_ip";
inline constexpr char kBaselineCheck[] = "baseline_check";
inline constexpr char kSoftwareCheck[] = "software_check";
inline constexpr char kProcessCheck[] = "process_check";

// What the scheduled jobs drive outside the front end; the service program
// fills it. Each function may be empty: its job then does nothing.
struct JobDeps {
  // The interval job runner (its clock is the jobs' clock); null: the front
  // end schedules nothing and subscribes to nothing.
  cron::Manager* scheduler = nullptr;
  // The bus the trigger bits are published on.
  kvo::Hub hub = kvo::Instance();
  // The server's trigger configuration (the last good answer when the
  // server cannot be asked).
  std::function<Result<net::SecurityTriggerConfig>(const Context&)> fetch_trigger;
  // Keeps the enabled-module bits for the security methods.
  std::function<void(int modules)> store_modules;
  // One CPU, memory and disk sample; the report of the samples.
  std::function<void()> runtime_collect;
  std::function<void()> runtime_report;
  // A new baseline check whose items replace the cached ones; empty: the
  // baseline is skipped (logged).
  std::function<void()> run_baseline;
  // The periodic checks of the software and process-policy services (each
  // only while its service runs).
  std::function<void()> software_check;
  std::function<void()> process_check;
  // Where the tables' lines go; empty: the service log.
  std::function<void(std::string_view line)> log;
  // The documented intervals of the fixed jobs.
  std::chrono::nanoseconds client_config_every = std::chrono::minutes(15);
  std::chrono::nanoseconds device_info_every = std::chrono::hours(1);
  std::chrono::nanoseconds runtime_collect_every = std::chrono::seconds(30);
  std::chrono::nanoseconds runtime_report_every = std::chrono::minutes(5);
  std::chrono::nanoseconds security_trigger_every = std::chrono::seconds(60);
};

// One entry of the job table.
struct JobInfo {
  cron::JobId id = 0;
  std::chrono::nanoseconds interval{0};
  cron::TimeRange timeRange;  // both empty: all day
};

// The front end's `task` record with the operations on it.
class TaskInfo {
 public:
  struct Options {
    JobDeps deps;
    // The front end's own work behind the fixed jobs and the triggers.
    std::function<void()> client_config;
    std::function<void()> device_info;
    // The trigger subscriber's process and software checks (the methods
    // without a request); the baseline is deps.run_baseline.
    std::function<void()> check_process;
    std::function<void()> check_software;
  };
  explicit TaskInfo(Options options);
  // Ends the subscriber and waits for job runs in progress; a run that the
  // runner starts afterwards does nothing. The jobs are the caller's to
  // cancel (stopTask).
  ~TaskInfo();
  TaskInfo(const TaskInfo&) = delete;
  TaskInfo& operator=(const TaskInfo&) = delete;

  // The fixed jobs and the trigger subscriber, which runs until `stop` is
  // cancelled or the destructor. Once.
  void scheduleTask(const Context& stop) QV_EXCLUDES(mu_);
  // Cancels every job of the table, empties both tables and waits for the
  // runs in progress; no job runs after it.
  void stopTask() QV_EXCLUDES(mu_);
  // Modules, security jobs and action bits from the server; nothing changes
  // when the configuration cannot be had.
  void updateSecurityTrigger(const Context& ctx) QV_EXCLUDES(mu_);

  // A job of the front end's own, all day (it also runs once at once), whose
  // runs stay within the table's life like the fixed jobs': stopTask cancels
  // it, and no run starts once the table goes. Nothing without a runner.
  void addJobWithLock(const std::string& name, std::chrono::nanoseconds interval, std::function<void()> f)
      QV_EXCLUDES(mu_);
  void addSingleJobWithLock(const std::string& name, std::chrono::nanoseconds interval, const std::string& start,
                            const std::string& end, cron::JobFunc f) QV_EXCLUDES(mu_);
  void updateSingleJobWithLock(const std::string& name, std::chrono::nanoseconds interval, const std::string& start,
                               const std::string& end) QV_EXCLUDES(mu_);
  void deleteSingleJobWithLock(const std::string& name) QV_EXCLUDES(mu_);
  std::optional<JobInfo> getSingleJobWithLock(const std::string& name) QV_EXCLUDES(mu_);
  void updateActionsWithLock(const std::string& name, int bits) QV_EXCLUDES(mu_);
  void deleteActionsWithLock(const std::string& name) QV_EXCLUDES(mu_);
  std::map<std::string, int> getActionsWithLock() QV_EXCLUDES(mu_);

  using ModuleMap = std::map<std::string, std::optional<net::TriggerConfig>>;
  void updateSecurityCrons(const ModuleMap& modules) QV_EXCLUDES(mu_);
  void updateSecurityActions(const ModuleMap& modules) QV_EXCLUDES(mu_);

  // Runs the checks the bit set v selects, baseline, process, software, on
  // the caller's thread (the subscriber's step for one value).
  void runTriggered(int v) QV_EXCLUDES(mu_);

 private:
  void addSingleJob(const std::string& name, std::chrono::nanoseconds interval, const std::string& start,
                    const std::string& end, cron::JobFunc f) QV_REQUIRES(mu_);
  void updateSingleJob(const std::string& name, std::chrono::nanoseconds interval, const std::string& start,
                       const std::string& end) QV_REQUIRES(mu_);
  void deleteSingleJob(const std::string& name) QV_REQUIRES(mu_);
  cron::JobFunc checkFunc(const std::string& module) const;
  void subscriber(kvo::ObserverPtr sub, Context stop);
  void log(std::string_view line) const;
  // f for the runner: it runs only while this object is not being destroyed.
  cron::JobFunc guarded(std::function<void()> f) const;
  // Lets no new run start and waits for those in progress.
  void closeGate();

  const Options o_;
  // Job runs of the runner's threads in progress; closed by stopTask and the
  // destructor.
  cron::RunGate gate_;
  // The task lock: guards jobs_, actions_ and stopped_. Never held with
  // another lock of the front end; held while the scheduler takes its own lock.
  Mutex mu_;
  bool stopped_ QV_GUARDED_BY(mu_) = false;  // by stopTask: addJobWithLock adds nothing more
  std::map<std::string, JobInfo> jobs_ QV_GUARDED_BY(mu_);
  std::map<std::string, int> actions_ QV_GUARDED_BY(mu_);
  // Set once by scheduleTask and then only read, by the owner: the
  // subscriber's stop (a child of the caller's, cancelled by the destructor)
  // and its thread.
  std::optional<Context> subscriber_stop_;
  Thread subscriber_;
};

}  // namespace qv::quorvane
