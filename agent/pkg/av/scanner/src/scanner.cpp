/*
 * Runs malware scans through the scanning service and turns the threats found into saved,
 * quarantined and reported events. Server tasks reach the workers through a task queue, while
 * RunScan streams a configured scan on its caller's thread; both tag threats with ResultToEvent
 * and pass them through HandOver into a bounded result queue. The parser job's workers take from
 * that queue, then parse, save, quarantine if the event's action says so, and remind the user.
 * Each job's Start blocks until its context ends; Stop cancels that context, waits for Start to
 * finish and rules out another run.
 */
#include "qv/agent/av/scanner/scanner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "qv/agent/log/logger.h"

namespace qv::agent::av::scanner {

namespace pb = bridge::shield::pb;

namespace {

const log::Logger& Log() { return log::AvLogger(); }

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

std::string Bracketed(const std::vector<std::string>& v) { return "[" + Join(v, " ") + "]"; }

// The malware type of the result's first entry; "" when it has none.
std::string FirstType(const pb::AntiVirusScanResult* r) {
  return r != nullptr && !r->malware_infos().empty() ? r->malware_infos(0).malware_type() : std::string();
}

// A configured count wins, otherwise one worker per hardware thread. hardware_concurrency may
// return 0 when the number is unknown, and without a worker nothing would take from the queue.
int WorkerCount(const JobEnv& env) {
  if (env.workers > 0) return env.workers;
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// Uses a default call context instead of the scan's, because RunScan also calls this after the
// scan's own context was cancelled.
void SendStop(bridge::shield::ShieldDaemonJob* shield) {
  // The reply does not matter: the scan ends either way.
  (void)shield->AntiVirusStopScanning({}, bridge::shield::Empty{}).ok();
}

bridge::shield::CallCtx Call(const Context& ctx) {
  bridge::shield::CallCtx c;
  c.ctx = ctx;
  return c;
}

// The service's answer to a scan beyond the scans it runs at once.
bool Refused(const Error& err) { return err.Code() == static_cast<int>(::grpc::StatusCode::RESOURCE_EXHAUSTED); }

// A refused scan waits kBusyRetry and is asked again, up to kBusyTries times;
// false when it gives up or the scan's context ends meanwhile.
bool WaitToRetry(const Error& err, int tries, Clock& clock, const Context& ctx) {
  // tries counts the requests already made, starting at 1, so a scan is asked for at most
  // kBusyTries times, with one wait fewer.
  if (tries >= kBusyTries) {
    Log().WithError(err).Error("scanning service stayed busy, scan given up");
    return false;
  }
  Log().WithError(err).Warn("scanning service busy, scan again in " + std::to_string(kBusyRetry.count()) + " s");
  return !clock.Sleep(kBusyRetry, ctx);
}

}  // namespace

std::shared_ptr<bridge::shield::ShieldDaemonJob> JobEnv::Shield() const {
  return shield ? shield : bridge::shield::DefaultQuorvaneShieldBridge();
}

// Reads the exe link of each numeric entry in /proc. A path appears once per process that runs it,
// and a process whose link cannot be read is left out without an error.
Result<std::vector<std::string>> RunningExecutables() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return ErrnoError("open /proc", errno);
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + name + "/exe").c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length is passed along; a result that fills the
    // buffer may be cut short and is dropped.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) out.emplace_back(buf, static_cast<size_t>(n));
  }
  ::closedir(d);
  return out;
}

// Has three outcomes: an error for a missing or failed result, a null pointer for a clean file,
// and a tagged event for a threat. Callers have to check both ok() and the pointer.
Result<ResultPtr> ResultToEvent(const std::shared_ptr<const pb::AntiVirusScanResult>& r, const task::ScanTask& t,
                                Clock& clock) {
  if (!r || !r->success()) {
    Error err(r ? r->message() : std::string());
    Log().WithError(err).Error("scan failed, path: " + (r ? r->file_name() : std::string()));
    return err;
  }
  if (r->is_clean()) return ResultPtr();
  struct stat st {};
  // A threat whose file has vanished since the scan becomes an error and yields no event.
  if (::stat(r->file_name().c_str(), &st) != 0) {
    Error err = PathError("stat", r->file_name(), errno);
    Log().WithError(err).Error("failed to parse result of " + r->file_name());
    return err;
  }
  auto out = std::make_shared<event::ResultWithTaskInfo>();
  out->ObjectType = t.objectType;
  out->ScanMode = t.scanMode;
  out->ScanId = t.uuid;
  out->OnAccessScanScene = t.onAccessScanScene;
  out->ScheduleScanScene = t.scheduleScanScene;
  out->Timestamp = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  out->Result = r;
  return out;
}

namespace {

// Says when a scan is over, whichever way it ends. A scan that got any
// result leaves what it could not scan in full with the job; one that got
// none (refused, no stream) leaves the record of the scan before.
struct EndLine {
  explicit EndLine(ScannerDaemonJob& t) : target(t) {}
  ScannerDaemonJob& target;
  bool any = false;
  NotScanned not_scanned;
  ~EndLine() {
    if (any) target.SetLastNotScanned(std::move(not_scanned));
    Log().Info("scanning task ended");
  }
};

}  // namespace

// count covers every path while paths keeps only the first kNotScannedKept, so the record stays
// bounded in a huge scan and count may exceed paths.size().
void NotScanned::Add(const std::string& path) {
  ++count;
  if (paths.size() < kNotScannedKept) paths.push_back(path);
}

// Runs one directory scan on the calling thread. Nothing is returned: threats go to target's
// result queue, files that failed go to its not-scanned record, and errors are only logged.
void RunScan(const Context& ctx, const ScanRun& run, ScannerDaemonJob& target) {
  Log().Info(run.start_line);
  EndLine end_line{target};
  const task::WhiteList wl = task::WhiteList::Build(run.cfg.get());
  task::ScanTaskBuilder builder(target.Env().Build());
  builder.Task().objectType = task::kScanFiles;
  builder.Paths(run.cfg.get());
  builder.Task().maxDepth = kScanDepth;
  builder.Task().scanMode = run.scan_mode;
  builder.Task().creator = task::kClientTask;
  std::shared_ptr<task::ScanTask> t = builder.Build();

  auto shield = target.Env().Shield();
  pb::AntiVirusScanDirsRequest req;
  for (const auto& p : t->paths) req.add_dir_paths(p);
  req.set_max_depth(kScanDepth);
  req.set_is_stoppable(true);
  for (int tries = 1;; ++tries) {
    // A null client becomes an error result, so the one check below covers both cases and shield
    // is non-null from there on.
    auto stream = shield ? shield->AntiVirusScanDirs(Call(ctx), req)
                         : Result<std::unique_ptr<bridge::shield::ScanStream>>(Error("scanning service client is not set"));
    if (!stream.ok()) {
      Log().WithError(stream.error()).Error("fail to scan paths: " + Join(t->paths, ", "));
      return;
    }
    // Only an attempt without any result is retried. A new request covers all paths again, so
    // after a partial scan it could report the same files twice.
    bool any = false;
    Error err;
    for (;;) {
      if (ctx.Cancelled()) {
        SendStop(shield.get());
        return;
      }
      auto res = std::make_shared<pb::AntiVirusScanResult>();
      if (!(*stream)->Read(res.get())) {
        err = (*stream)->Finish();
        break;
      }
      any = end_line.any = true;
      // A white-listed file is passed over, scanned or not.
      if (!res->success() && !wl.Match(res->file_name())) end_line.not_scanned.Add(res->file_name());
      auto tagged = ResultToEvent(res, *t, target.Env().clk());
      if (!tagged.ok() || !*tagged) continue;
      // The request carries no white list, so a listed file can still come back as a threat and is
      // dropped here.
      if (wl.Match(res->file_name())) {
        Log().Log(run.whitelist_at_info ? log::Level::kInfo : log::Level::kDebug,
                  "file hit whitelist policy: " + res->file_name());
        continue;
      }
      Log().Info("find [" + FirstType(res.get()) + "] file: " + res->file_name());
      if (!target.HandOver(*tagged, ctx)) Log().Info("scanner stopped, threat not handed over: " + res->file_name());
    }
    if (err.ok()) return;
    if (!any && Refused(err)) {
      // The scans the service runs are not ours to end: wait and ask again.
      if (!WaitToRetry(err, tries, target.Env().clk(), ctx)) return;
      continue;
    }
    Log().WithError(err).Warn("fail to scan paths: " + Join(t->paths, ", "));
    SendStop(shield.get());
    return;
  }
}

std::shared_ptr<ScannerDaemonJob> ScannerDaemonJob::New(std::shared_ptr<const cfg2::AVCfg> cfg, JobEnv env) {
  return std::shared_ptr<ScannerDaemonJob>(new ScannerDaemonJob(std::move(cfg), std::move(env)));
}

// The parameters are already moved from when parser_ and cron_ are built, so these use the
// members. Initialisation follows the order of declaration in the class, so cfg_ and env_ must be
// declared first.
ScannerDaemonJob::ScannerDaemonJob(std::shared_ptr<const cfg2::AVCfg> cfg, JobEnv env)
    : BaseDaemonJob(kScannerJobName, kScannerPriority),
      cfg_(std::move(cfg)),
      env_(std::move(env)),
      parser_(std::make_shared<event::EventParser>(cfg_, env_.Parser())),
      cron_(env_.clk()),
      tasks_(std::make_shared<TaskQueue>(kChannelCapacity)),
      results_(std::make_shared<ResultQueue>(kChannelCapacity)) {}

ScannerDaemonJob::~ScannerDaemonJob() { Stop(); }

// Stop replaces the queue, so fetch it anew for each use, as TaskWorker does. The shared pointer
// keeps an old queue alive for a thread still waiting on it.
std::shared_ptr<TaskQueue> ScannerDaemonJob::TaskChan() {
  MutexLock l(mu_);
  return tasks_;
}

std::shared_ptr<ResultQueue> ScannerDaemonJob::ResultChan() {
  MutexLock l(mu_);
  return results_;
}

// Holds its thread for the life of the job: it sets up context, schedule and workers, waits for
// cancellation and takes them down again. A call while the job runs returns at once.
void ScannerDaemonJob::Start(const Context& ctx) {
  if (!CASToRunningTrue()) return;
  Context job = Context::Background();
  {
    MutexLock l(mu_);
    if (stopping_) {  // stopped before it ever ran
      (void)CASToRunningFalse();
      return;
    }
    job_ctx_ = ctx.Child();
    has_ctx_ = true;
    job = job_ctx_;
    // Added under the lock that publishes the context, so a Stop that sees has_ctx_ also waits for
    // this run.
    run_.Add();
  }
  if (cfg_ && cfg_->has_schedule_scan_cfg() && cfg_->schedule_scan_cfg().enable()) {
    auto spec = CronSpec::Parse(cfg_->schedule_scan_cfg().scan_time());
    if (spec.ok()) {
      Log().Info("start cron scanning job (" + cfg_->schedule_scan_cfg().scan_time() + ")");
      // A scheduled scan runs under the job's context: stopping the job ends it.
      (void)cron_.Start(*spec, [this, job] { cronScan(job); });
    }
  }
  const int n = WorkerCount(env_);
  for (int i = 0; i < n; ++i) {
    workers_.Go("task scanner - " + std::to_string(i), [this, job] { TaskWorker(job); });
  }
  job.Wait();
  // Cron firings and workers use this job's members, so both are shut down before run_.Done() lets
  // Stop go on.
  cron_.Stop();
  workers_.Wait();
  Log().Info("scanner job stopped");
  (void)CASToRunningFalse();
  run_.Done();
}

// Cancels the run, waits for it and swaps in fresh queues. A stop before Start only sets the flag,
// which makes the later Start return early. stopping_ is not cleared here, so a stopped job does
// not run again.
void ScannerDaemonJob::Stop() {
  Context job = Context::Background();
  {
    MutexLock l(mu_);
    if (stopping_) return;
    stopping_ = true;  // no hand-over from now on
    if (!has_ctx_) return;
    job = job_ctx_;
  }
  // mu_ is free while cancelling and waiting, because the workers lock it in TaskChan and
  // HandOver; holding it here would deadlock.
  job.Cancel();
  cron_.Stop();
  run_.Wait();
  std::shared_ptr<TaskQueue> old_tasks;
  std::shared_ptr<ResultQueue> old_results;
  {
    // A RunScan on another thread may still be inside HandOver with the old queue. stopping_ keeps
    // new calls out, so once the count is zero no hand-over can reach that queue.
    MutexLock l(mu_);
    while (in_flight_ > 0) idle_.wait(mu_);
    old_tasks = std::exchange(tasks_, std::make_shared<TaskQueue>(kChannelCapacity));
    old_results = std::exchange(results_, std::make_shared<ResultQueue>(kChannelCapacity));
    has_ctx_ = false;
  }
  // Closing ends the wait of a thread still taking from an old queue; later callers of TaskChan
  // and ResultChan get the replacements.
  old_tasks->Close();
  old_results->Close();
}

void ScannerDaemonJob::Wait() { run_.Wait(); }

// Queues a threat and blocks while the queue is full. Returns false if the job is not running or
// is stopping, or if the job or the caller is cancelled during the wait.
bool ScannerDaemonJob::HandOver(ResultPtr r, const Context& ctx) {
  std::shared_ptr<ResultQueue> q;
  Context job = Context::Background();
  {
    MutexLock l(mu_);
    if (!has_ctx_ || stopping_) return false;
    // Counted under the lock that checked stopping_, so Stop either turns this call away or waits
    // for it.
    ++in_flight_;
    q = results_;
    job = job_ctx_;
  }
  // Waits for room until the job stops or the caller gives up.
  Context both = job.Child();
  // both is a child of the job's context, and the callback ties it to the caller's as well, so a
  // cancel on either side ends the Put.
  uint64_t cb = ctx.OnCancel([both] { both.Cancel(); });
  bool ok = q->Put(std::move(r), both);
  // ctx may live much longer than this call; without the removal, one callback per threat would
  // pile up on it.
  ctx.RemoveCallback(cb);
  both.Cancel();
  {
    MutexLock l(mu_);
    if (--in_flight_ == 0) idle_.notify_all();
  }
  return ok;
}

NotScanned ScannerDaemonJob::LastNotScanned() {
  MutexLock l(mu_);
  return last_not_scanned_;
}

void ScannerDaemonJob::SetLastNotScanned(NotScanned n) {
  MutexLock l(mu_);
  last_not_scanned_ = std::move(n);
}

void ScannerDaemonJob::cronScan(const Context& ctx) { RunScan(ctx, ScanRun{"start cron scanning task", cfg_}, *this); }

// Directories pass whatever their size. A file is skipped if stat fails, if it exceeds the limit
// (a configured 0 selects kDefaultSkipSize) or, with archive scanning off, if its name ends in a
// listed extension, compared case-sensitively.
bool ScannerDaemonJob::SkipPath(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Log().Error("failed to get fileinfo of " + path);
    return true;
  }
  if (S_ISDIR(st.st_mode)) return false;
  uint64_t limit = cfg_ && cfg_->scan_task_cfg().scan_max_size() != 0 ? cfg_->scan_task_cfg().scan_max_size()
                                                                      : kDefaultSkipSize;
  if (static_cast<uint64_t>(st.st_size) > limit) {
    Log().Debug("skip current file: " + path + ", size(" + std::to_string(st.st_size) + ") > limit size(" +
                std::to_string(limit) + ")");
    return true;
  }
  if (cfg_ && cfg_->scan_task_cfg().scan_archives()) return false;
  for (const char* ext : {".zip", ".rar", ".tar", ".gz", ".gzip"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

void ScannerDaemonJob::TaskWorker(const Context& ctx) {
  for (;;) {
    auto q = TaskChan();
    auto t = q->Take(ctx);
    if (!t) return;  // the job's context ended or the queue closed
    task::ScanTask& task = **t;
    // Tasks from any other creator are taken from the queue and dropped.
    if (task.creator != task::kServerTask) continue;
    task.IsStoppable = false;
    if (task.objectType == task::kScanFiles) {
      ScanFiles(ctx, task);
      Log().Info("scan file task: " + Bracketed(task.paths));
    } else if (task.objectType == task::kScanProcess) {
      auto exes = env_.running_executables ? env_.running_executables() : RunningExecutables();
      if (!exes.ok()) {
        Log().WithError(exes.error()).Error("failed to fetch running processes");
        continue;
      }
      std::vector<std::string> roots;
      for (auto& e : *exes) {
        if (!e.empty()) roots.push_back(std::move(e));
      }
      // The executables become the task's paths, so from here on a process scan is a file scan of
      // them.
      task.paths = std::move(roots);
      ScanFiles(ctx, task);
      Log().Info("scan proc task: " + Bracketed(task.paths));
    }
  }
}

// Filters the roots and sends one request for directories, then one for regular files. If the
// directory request cannot be made or stays refused, the files are not scanned; a failure in
// mid-stream is only logged and the files still follow.
void ScannerDaemonJob::ScanFiles(const Context& ctx, task::ScanTask& t) {
  std::vector<std::string> dirs, files;
  for (const auto& root : t.paths) {
    const std::string mac = task::MacPath(root);
    if (mac.rfind("/Users", 0) != 0) continue;
    // "", "Users", the user, and what follows "/Users/<user>/".
    size_t a = mac.find('/', 1);
    // For /Users/u/Library/x, a is 6 and b is 8, so rest is Library/x and the root is skipped.
    // /Users/u has no third slash, which leaves b at npos, and is kept.
    size_t b = a == std::string::npos ? a : mac.find('/', a + 1);
    if (b != std::string::npos) {
      std::string rest = mac.substr(b + 1);
      if (rest.rfind("Library", 0) == 0 || rest.rfind("Applications", 0) == 0 || rest.rfind(".", 0) == 0) continue;
    }
    struct stat st {};
    // lstat does not follow links, so a root that is itself a symbolic link counts as neither
    // directory nor regular file and is left out.
    if (::lstat(root.c_str(), &st) != 0) {
      Log().Info("failed to scan file, path: " + root + ", err: " + ErrnoText(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(root);
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(root);
    }
  }
  auto shield = env_.Shield();
  if (!shield) return;
  if (!dirs.empty()) {
    pb::AntiVirusScanDirsRequest req;
    for (const auto& d : dirs) req.add_dir_paths(d);
    req.set_max_depth(t.GetMaxDepth());
    req.set_is_stoppable(t.IsStoppable);
    for (int tries = 1;; ++tries) {
      auto stream = shield->AntiVirusScanDirs(Call(ctx), req);
      if (!stream.ok()) {
        Log().WithError(stream.error()).Error("fail to scan paths: " + Join(dirs, ", "));
        return;
      }
      Error refused = StreamInto(ctx, std::move(stream), dirs, true, t);
      if (refused.ok()) break;
      if (!WaitToRetry(refused, tries, env_.clk(), ctx)) return;
    }
  }
  if (!files.empty()) {
    pb::AntiVirusScanFilesRequest req;
    for (const auto& f : files) req.add_file_paths(f);
    req.set_is_stoppable(t.IsStoppable);
    for (int tries = 1;; ++tries) {
      auto stream = shield->AntiVirusScanFiles(Call(ctx), req);
      if (!stream.ok()) {
        Log().WithError(stream.error()).Error("fail to scan path: " + Bracketed(files));
        return;
      }
      Error refused = StreamInto(ctx, std::move(stream), files, false, t);
      if (refused.ok()) break;
      if (!WaitToRetry(refused, tries, env_.clk(), ctx)) return;
    }
  }
}

// Reads a stream to its end and hands over each threat. The stream must be ok, as it is used
// unchecked. Only a refusal before the first result comes back as an error, telling the caller to
// wait and ask again; other failures are logged here and return an ok value.
Error ScannerDaemonJob::StreamInto(const Context& ctx, Result<std::unique_ptr<bridge::shield::ScanStream>> stream,
                                   const std::vector<std::string>& paths, bool dirs, const task::ScanTask& t) {
  bool any = false;
  for (;;) {
    auto res = std::make_shared<pb::AntiVirusScanResult>();
    if (!(*stream)->Read(res.get())) {
      Error err = (*stream)->Finish();
      if (!any && Refused(err)) return err;
      if (!err.ok()) {
        Log().WithError(err).Error(dirs ? "fail to scan paths: " + Join(paths, ", ") : "fail to scan path: " + Bracketed(paths));
      }
      return {};
    }
    any = true;
    auto tagged = ResultToEvent(res, t, env_.clk());
    if (!tagged.ok() || !*tagged) continue;
    if (dirs) Log().Info("find [" + FirstType(res.get()) + "] file: " + res->file_name());
    (void)HandOver(*tagged, ctx);  // false only once the job stops: the threat is dropped
  }
}

std::shared_ptr<ResultParserDaemonJob> ResultParserDaemonJob::New(std::shared_ptr<ResultReceiver> receiver,
                                                                  std::shared_ptr<const cfg2::AVCfg> cfg, JobEnv env) {
  return std::shared_ptr<ResultParserDaemonJob>(
      new ResultParserDaemonJob(std::move(receiver), std::move(cfg), std::move(env)));
}

namespace {

remediation::BoxOptions BoxOpts(const JobEnv& env, std::shared_ptr<remind::Reminder> reminder) {
  remediation::BoxOptions o;
  o.shield = env.shield;
  o.reminder = std::move(reminder);
  return o;
}

std::shared_ptr<remind::Reminder> NewReminder(const JobEnv& env) {
  remind::ReminderOptions o;
  o.console_user = env.current_user;
  return std::make_shared<remind::Reminder>(std::move(o));
}

}  // namespace

// box_ is built from parser_ and reminder_, so both must be declared ahead of it. Handle gives the
// same reminder to the boxes it creates.
ResultParserDaemonJob::ResultParserDaemonJob(std::shared_ptr<ResultReceiver> receiver,
                                             std::shared_ptr<const cfg2::AVCfg> cfg, JobEnv env)
    : BaseDaemonJob(kParserJobName, kParserPriority),
      cfg_(std::move(cfg)),
      env_(std::move(env)),
      parser_(std::make_shared<event::EventParser>(cfg_, env_.Parser())),
      reminder_(NewReminder(env_)),
      box_(parser_, BoxOpts(env_, reminder_)),
      receiver_(std::move(receiver)) {}

ResultParserDaemonJob::~ResultParserDaemonJob() { Stop(); }

std::shared_ptr<ResultReceiver> ResultParserDaemonJob::Receiver() {
  MutexLock l(mu_);
  return receiver_;
}

void ResultParserDaemonJob::Start(const Context& ctx) {
  if (!CASToRunningTrue()) return;
  Context job = Context::Background();
  {
    MutexLock l(mu_);
    if (stopping_) {
      (void)CASToRunningFalse();
      return;
    }
    job_ctx_ = ctx.Child();
    has_ctx_ = true;
    job = job_ctx_;
    run_.Add();
  }
  const int n = WorkerCount(env_);
  for (int i = 0; i < n; ++i) {
    workers_.Go("result parser - " + std::to_string(i), [this, job] { Worker(job); });
  }
  job.Wait();
  workers_.Wait();
  Log().Info("scan parser stopped");
  (void)CASToRunningFalse();
  run_.Done();
}

// Waits without holding mu_, since the workers lock it in Receiver(). The receiver is released
// last, when no worker is left to ask for it.
void ResultParserDaemonJob::Stop() {
  Context job = Context::Background();
  {
    MutexLock l(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (!has_ctx_) return;
    job = job_ctx_;
  }
  job.Cancel();
  run_.Wait();
  MutexLock l(mu_);
  receiver_.reset();
  has_ctx_ = false;
}

void ResultParserDaemonJob::Wait() { run_.Wait(); }

void ResultParserDaemonJob::Worker(const Context& ctx) {
  for (;;) {
    // Receiver and queue are fetched anew for each result, and the local pointer keeps the
    // receiver alive during a long Take.
    auto receiver = Receiver();
    if (!receiver) return;
    auto r = receiver->ResultChan()->Take(ctx);
    if (!r) {
      if (!ctx.Cancelled()) Log().Warn("receive null result, will stop parser");
      return;
    }
    if (*r) Handle(**r, ctx);
  }
}

// Takes one threat through parsing, saving, quarantine and reminder. A failure to parse or save
// ends the work on it, so no file is quarantined without a saved event; a failed quarantine is
// logged and the reminder still follows.
void ResultParserDaemonJob::Handle(const event::ResultWithTaskInfo& r, const Context& ctx) {
  const std::string path = r.Result ? r.Result->file_name() : std::string();
  Log().Debug("receive [" + FirstType(r.Result.get()) + "] result: " + path);
  // The job's context: stopping the job ends a long read of the file.
  auto ev = parser_->Parse(r, ctx);
  if (!ev.ok()) {
    Log().WithError(ev.error()).Warn("parse scan result failed, path: " + path);
    return;
  }
  Log().Debug("\n------------------SCAN RESULT--------------------\nPATH: " + path +
              "\nThreat Type: " + cfg2::AVThreatType_Name(ev->threat_type()) +
              "\nRaw Name: " + ev->threat_file().raw_malware_name() + "\n--------------------------------------\n");
  if (Error err = parser_->Save(*ev); !err.ok()) {
    Log().WithError(err).Warn("save event failed, path: " + path);
    return;
  }
  auto action = ev->threat_file().remediation_action();
  if (action == cfg2::QUAR_FILE_RECOVERABLE || action == cfg2::QUAR_FILE_UNRECOVERABLE) {
    // box_ was built in the constructor, before any run had a context; this box, made for one
    // event, carries the context of the current run.
    remediation::BoxOptions opts = BoxOpts(env_, reminder_);
    opts.ctx = ctx;
    remediation::QuarBox box(parser_, opts);
    if (Error err = box.QuarFile(*ev); !err.ok()) {
      Log().WithError(err).Error("quar file failed, id: " + ev->event_id() + ", path: " +
                                 ev->threat_file().object_path());
    }
  }
  (void)box_.Remind(*ev).ok();  // failures are logged by Remind; the next threat goes on
}

// Returns an error only if the client is null or the call fails. A reply without success is logged
// as a warning and still gives ok, so the return value does not prove that a scan has stopped.
Error StopScan(const Context& ctx, bridge::shield::ShieldDaemonJob* shield) {
  if (shield == nullptr) return Error("scanning service client is not set");
  auto reply = shield->AntiVirusStopScanning(Call(ctx), bridge::shield::Empty{});
  if (!reply.ok()) {
    Log().WithError(reply.error()).Error("stop scanning failed");
    return reply.error();
  }
  if (!reply->success()) Log().WithError(Error(reply->message())).Warn("stop scanning failed");
  return {};
}

}  // namespace qv::agent::av::scanner
