// The scanner job (scheduled scans and the task queue) and the result-parser
// job (threats turned into stored events, quarantines and reminders). They
// meet at the scanner job's result channel, a bounded queue of 1000.
//
// Hand-over rule: a scan hands a threat over only while the scanner job that
// owns the channel runs; Stop first refuses new hand-overs and ends the
// job's scans (scheduled scans run under the job's context), waits until no
// hand-over is in flight, then closes the channels (which ends the parser
// workers bound to it) and puts fresh ones in their place.
//
// Locking: each job's mu_ guards its context fields, its channels, its
// stopping flag, the in-flight count and the latest scan's files not scanned
// in full; it is a leaf lock, never held while waiting on a queue, a scan or
// a worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/agent/av/event/event.h"
#include "qv/agent/av/remediation/quar_box.h"
#include "qv/agent/av/scanner/cron.h"
#include "qv/agent/av/task/scan_task.h"
#include "qv/agent/bridge/shield/daemon_job.h"
#include "qv/agent/jobmng/job.h"
#include "qv/clock.h"
#include "qv/context.h"
#include "qv/mutex.h"
#include "qv/queue.h"
#include "qv/task_group.h"
#include "qv/wait_group.h"

namespace qv::agent::av::scanner {

namespace cfg2 = event::cfg2;

inline constexpr const char* kScannerJobName = "AV_SCANNER_DAEMONJOB";
inline constexpr int64_t kScannerPriority = 43;
inline constexpr const char* kParserJobName = "AV_PARSER_DAEMONJOB";
inline constexpr int64_t kParserPriority = 42;
inline constexpr size_t kChannelCapacity = 1000;
inline constexpr uint32_t kScanDepth = 3;
// A scan the scanning service refuses because it runs as many as it takes
// waits this long and is asked again, at most kBusyTries times in all.
inline constexpr std::chrono::seconds kBusyRetry{30};
inline constexpr int kBusyTries = 20;
inline constexpr uint64_t kDefaultSkipSize = 209715200;  // 200 MiB
// Paths kept of the files one scan could not scan in full (all are counted).
inline constexpr size_t kNotScannedKept = 32;

using ResultPtr = std::shared_ptr<event::ResultWithTaskInfo>;
using ResultQueue = BoundedQueue<ResultPtr>;
using TaskQueue = BoundedQueue<std::shared_ptr<task::ScanTask>>;

// What the jobs work with; every field has a default.
struct JobEnv {
  Clock* clock = nullptr;  // cron times and time stamps; the real clock when null
  std::shared_ptr<storage::Store> store;  // the event store
  std::shared_ptr<bridge::shield::ShieldDaemonJob> shield;  // the default client when null
  // The console user: of the scan tasks (helper::GetCurrentUser when null)
  // and of the reminders (the owner of the console when null).
  std::function<Result<std::string>()> current_user;
  int workers = 0;  // task-queue and parser workers each; one per CPU when 0
  // Executables of the running processes; read from /proc when null.
  std::function<Result<std::vector<std::string>>()> running_executables;

  Clock& clk() const { return clock ? *clock : RealClock(); }
  std::shared_ptr<bridge::shield::ShieldDaemonJob> Shield() const;
  task::BuildEnv Build() const { return {current_user, clock}; }
  event::ParserEnv Parser() const { return {store, clock}; }
};

// Executable paths of the running processes, from /proc.
Result<std::vector<std::string>> RunningExecutables();

class ResultReceiver {
 public:
  virtual ~ResultReceiver() = default;
  virtual std::shared_ptr<ResultQueue> ResultChan() = 0;
};

class ScannerDaemonJob;

// The files a scan of the user's folders could not scan in full: the
// scanning service answered success false (unopenable, past its limits,
// given up). Such a scan is not a clean one.
struct NotScanned {
  uint64_t count = 0;
  std::vector<std::string> paths;  // the first kNotScannedKept of them
  void Add(const std::string& path);
};

// One streamed scan of the user's folders (scheduled or GUI-started).
struct ScanRun {
  const char* start_line = "start cron scanning task";
  std::shared_ptr<const cfg2::AVCfg> cfg;
  int32_t scan_mode = cfg2::SCHEDULE_SCAN;
  bool whitelist_at_info = false;
};
void RunScan(const Context& ctx, const ScanRun& run, ScannerDaemonJob& target);

// The tagged threat of one result; nothing for a clean one; an error for a
// failed result or a file that is gone.
Result<ResultPtr> ResultToEvent(const std::shared_ptr<const bridge::shield::pb::AntiVirusScanResult>& r,
                                const task::ScanTask& t, Clock& clock);

class ScannerDaemonJob : public jobmng::BaseDaemonJob, public ResultReceiver {
 public:
  static std::shared_ptr<ScannerDaemonJob> New(std::shared_ptr<const cfg2::AVCfg> cfg, JobEnv env = {});
  ~ScannerDaemonJob() override;

  void Start(const Context& ctx) override;
  void Stop() override;
  void Wait() override;

  std::shared_ptr<TaskQueue> TaskChan();
  std::shared_ptr<ResultQueue> ResultChan() override;
  // Hands a threat over, waiting for room; false when the job does not run
  // (any more) or ctx ends first.
  bool HandOver(ResultPtr r, const Context& ctx);

  const std::shared_ptr<const cfg2::AVCfg>& Cfg() const { return cfg_; }
  const JobEnv& Env() const { return env_; }
  const std::shared_ptr<event::EventParser>& Parser() const { return parser_; }
  bool SkipPath(const std::string& path) const;
  void cronScan(const Context& ctx);
  // What the scan of the user's folders that ended last (scheduled or
  // GUI-started, whichever way it ended) could not scan in full.
  NotScanned LastNotScanned();
  void SetLastNotScanned(NotScanned n);

 private:
  ScannerDaemonJob(std::shared_ptr<const cfg2::AVCfg> cfg, JobEnv env);
  void TaskWorker(const Context& ctx);
  void ScanFiles(const Context& ctx, task::ScanTask& t);
  // Reads a scan to its end; the service's refusal (too many scans at once)
  // comes back as the error so the caller can ask again, anything else is
  // logged here.
  Error StreamInto(const Context& ctx, Result<std::unique_ptr<bridge::shield::ScanStream>> stream,
                   const std::vector<std::string>& paths, bool dirs, const task::ScanTask& t);

  const std::shared_ptr<const cfg2::AVCfg> cfg_;
  const JobEnv env_;
  const std::shared_ptr<event::EventParser> parser_;
  CronScheduler cron_;
  TaskGroup workers_;

  Mutex mu_;
  CondVar idle_;  // in_flight_ dropped to zero
  Context job_ctx_ QV_GUARDED_BY(mu_) = Context::Background();
  bool has_ctx_ QV_GUARDED_BY(mu_) = false;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  int in_flight_ QV_GUARDED_BY(mu_) = 0;
  std::shared_ptr<TaskQueue> tasks_ QV_GUARDED_BY(mu_);
  std::shared_ptr<ResultQueue> results_ QV_GUARDED_BY(mu_);
  NotScanned last_not_scanned_ QV_GUARDED_BY(mu_);
  WaitGroup run_;  // the Start call, while it runs
};

class ResultParserDaemonJob : public jobmng::BaseDaemonJob {
 public:
  static std::shared_ptr<ResultParserDaemonJob> New(std::shared_ptr<ResultReceiver> receiver,
                                                    std::shared_ptr<const cfg2::AVCfg> cfg, JobEnv env = {});
  ~ResultParserDaemonJob() override;
  void Start(const Context& ctx) override;
  void Stop() override;
  void Wait() override;

 private:
  ResultParserDaemonJob(std::shared_ptr<ResultReceiver> receiver, std::shared_ptr<const cfg2::AVCfg> cfg, JobEnv env);
  void Worker(const Context& ctx);
  void Handle(const event::ResultWithTaskInfo& r, const Context& ctx);
  std::shared_ptr<ResultReceiver> Receiver();

  const std::shared_ptr<const cfg2::AVCfg> cfg_;
  const JobEnv env_;
  const std::shared_ptr<event::EventParser> parser_;
  const std::shared_ptr<remind::Reminder> reminder_;  // the desktop client's notices, one per event
  const remediation::QuarBox box_;
  TaskGroup workers_;

  Mutex mu_;
  Context job_ctx_ QV_GUARDED_BY(mu_) = Context::Background();
  bool has_ctx_ QV_GUARDED_BY(mu_) = false;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  std::shared_ptr<ResultReceiver> receiver_ QV_GUARDED_BY(mu_);
  WaitGroup run_;
};

// Asks the scanning service to end every stoppable scan.
Error StopScan(const Context& ctx, bridge::shield::ShieldDaemonJob* shield);

}  // namespace qv::agent::av::scanner
