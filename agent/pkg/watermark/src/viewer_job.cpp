#include "qv/agent/watermark/viewer_job.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "qv/agent/helper/go.h"
#include "qv/agent/log/logger.h"
#include "qv/agent/pidfile/pidfile.h"
#include "qv/paths.h"
#include "qv/process/process.h"

namespace qv::agent::watermark {

namespace {

const log::Logger& Log() { return log::WatermarkLogger(); }

std::string Fmt(const char* fmt, const std::string& a, long b) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, a.c_str(), b);
  return buf;
}

// The executable of a running process, from /proc (empty when unknown).
std::string ExeOf(pid_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : p.string();
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

const Error& ErrCreateDaemonJob() {
  static const Error e("failed to create watermark daemon job");
  return e;
}

Result<std::shared_ptr<LUMENODaemonJob>> NewLUMENODaemonJob(LUMENOOpts opts, ViewerJobOptions vo) {
  if (Error err = opts.Validate(); !err.ok()) return Error(err.Text() + ": " + ErrCreateDaemonJob().Text());
  if (vo.viewer_path.empty()) vo.viewer_path = SystemPath(kViewerPath);
  if (vo.pid_file.empty()) vo.pid_file = SystemPath(kPidFile);
  struct stat st {};
  if (::stat(vo.viewer_path.c_str(), &st) != 0) {
    return Error(ErrnoError("stat " + vo.viewer_path, errno).Text() + ": " + ErrCreateDaemonJob().Text());
  }
  return std::make_shared<LUMENODaemonJob>(std::move(opts), std::move(vo));
}

LUMENODaemonJob::LUMENODaemonJob(LUMENOOpts opts, ViewerJobOptions vo)
    : BaseDaemonJob(kJobName, kPriority),
      opts_(std::move(opts)),
      vo_(std::move(vo)),
      clock_(vo_.clock ? *vo_.clock : RealClock()),
      tasks_(helper::LogTaskFailure) {}

bool LUMENODaemonJob::GoWindow() {
  window_active_.store(true);
  const std::string name = "watermark window";
  if (tasks_.Go(name, helper::Logged(name, [this] { StartWatermarkWindow(); }))) return true;
  // No task (the system would not start a thread, or the job is closing):
  // said, and the watchdog tries again at its next tick.
  window_active_.store(false);
  Log().Error("failed to start the watermark window task");
  return false;
}

void LUMENODaemonJob::Start(const Context& ctx) {
  if (!CASToRunningTrue()) return;
  {
    std::lock_guard<std::mutex> l(ctx_mu_);
    job_ctx_ = ctx.Child();
  }
  (void)GoWindow();  // a failure is logged and left to the watchdog
  const std::string watchdog = "watermark window watchdog";
  if (!tasks_.Go(watchdog, helper::Logged(watchdog, [this] { WatermarkWindowWatchdog(); }))) {
    Log().Error("failed to start the watermark window watchdog: the viewer is not restarted when it stops");
  }
  Wait();
  (void)CASToRunningFalse();  // false only when Stop got there first
}

void LUMENODaemonJob::Wait() {
  if (!IsRunning()) return;
  Context ctx = [this] {
    std::lock_guard<std::mutex> l(ctx_mu_);
    return job_ctx_;
  }();
  ctx.Wait();
  std::lock_guard<std::mutex> l(wait_mu_);
  tasks_.Close();
}

void LUMENODaemonJob::Stop() {
  if (!IsRunning()) return;
  {
    std::lock_guard<std::mutex> l(ctx_mu_);
    job_ctx_.Cancel();
  }
  Wait();
}

// Kills the viewer a crashed agent left behind, and waits (bounded) until it
// is gone: it is not our child, so only polling tells.
void LUMENODaemonJob::KillPrevious() {
  auto old = pidfile::PidFromFile(vo_.pid_file);
  if (!old.ok() || *old <= 0 || *old == pid_.load() || !pidfile::PidIsRunning(*old)) return;
  if (ExeOf(*old) != Canonical(vo_.viewer_path)) return;  // a foreign process: never ours to kill
  Log().Debug("kill previous lumeno process(pid " + std::to_string(*old) + ")");
  (void)::kill(*old, SIGKILL);  // it may be gone already; the poll below tells
  auto until = std::chrono::steady_clock::now() + vo_.previous_exit_wait;
  while (pidfile::PidIsRunning(*old) && std::chrono::steady_clock::now() < until) {
    ::usleep(10000);
  }
}

void LUMENODaemonJob::StartWatermarkWindow() {
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{window_active_};
  Context ctx = [this] {
    std::lock_guard<std::mutex> l(ctx_mu_);
    return job_ctx_;
  }();
  if (ctx.Cancelled()) return;
  process::Command cmd;
  cmd.program = vo_.viewer_path;
  cmd.env = opts_.Envs();
  cmd.out = process::Output::kDiscard;
  cmd.err = process::Output::kDiscard;
  auto child = process::Start(cmd);
  if (!child.ok()) {
    Log().WithError(child.error()).Error("failed to start lumeno proc");
    return;
  }
  const pid_t mine = child->Pid();
  pid_.store(mine);

  // The kill on the job's end and the reap never race: the callback kills
  // only while the child is unreaped.
  std::mutex reap_mu;
  bool reaped = false;
  uint64_t cb = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> l(reap_mu);
    if (!reaped) (void)child->Signal(SIGKILL);  // it may have ended on its own
  });

  KillPrevious();
  // A pid file naming a process that is not a viewer is stale: the viewer it
  // named is gone and its number was reused.
  Error err = pidfile::WriteControl(vo_.pid_file, mine, true);
  if (err.Is(pidfile::ErrProcessRunning())) {
    auto named = pidfile::PidFromFile(vo_.pid_file);
    if (named.ok() && ExeOf(*named) != Canonical(vo_.viewer_path)) err = pidfile::Write(vo_.pid_file, mine);
  }
  if (!err.ok()) {
    Log().WithError(err).Error("failed to create pidfile for lumeno process");
    ctx.Cancel();
  } else {
    Log().Debug(Fmt("create pidfile at %s with pid %ld", vo_.pid_file, mine));
  }

  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(mine), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> l(reap_mu);
    auto st = child->Wait();
    status = st.ok() ? *st : 0;
    reaped = true;
  }
  ctx.RemoveCallback(cb);
  // Its number may be reused from now on: 0 tells the watchdog it is gone.
  pid_t expected = mine;
  pid_.compare_exchange_strong(expected, 0);
  if (!err.ok()) return;
  if (Error exit = process::ExitError(status); !exit.ok()) Log().WithError(exit).Error("error occurs in lumeno proc");
  RemovePidFile(mine);
}

void LUMENODaemonJob::RemovePidFile(pid_t mine) {
  auto named = pidfile::PidFromFile(vo_.pid_file);
  if (named.ok() && *named != mine) return;  // a newer viewer's file stays
  if (::unlink(vo_.pid_file.c_str()) != 0 && errno != ENOENT) {
    Log().WithError(ErrnoError("remove " + vo_.pid_file, errno)).Error("failed to remove pidfile at " + vo_.pid_file);
    return;
  }
  Log().Debug(Fmt("remove pidfile at %s with pid %ld", vo_.pid_file, mine));
}

void LUMENODaemonJob::WatermarkWindowWatchdog() {
  Context ctx = [this] {
    std::lock_guard<std::mutex> l(ctx_mu_);
    return job_ctx_;
  }();
  // A failure inside a tick is logged and the watching goes on: a watchdog
  // that ended would stop the viewer's restarts without a word.
  while (!helper::RunRecovered([&] { Watch(ctx); }, "") && !ctx.Cancelled()) {
    Log().Error("watermark window watchdog failed, watching again");
  }
}

void LUMENODaemonJob::Watch(const Context& ctx) {
  while (!clock_.Sleep(vo_.watchdog_tick, ctx)) {
    // A pid of 0 (no viewer ever started) counts as not running, so a failed
    // first start is retried; a window task under way is left to finish.
    if (window_active_.load() || pidfile::PidIsRunning(pid_.load())) continue;
    Log().Debug("watermark process is not running, create new watermark process");
    (void)GoWindow();  // a failure is logged; the next tick tries again
  }
}

}  // namespace qv::agent::watermark
