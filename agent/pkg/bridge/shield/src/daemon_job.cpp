/*
 * Runs the shield service as a child process, keeps it alive and forwards gRPC calls to it over a
 * unix socket. Run stores the job's scope, starts a ChildTask, builds the channel and stubs, then
 * starts HealthLoop, which cancels a failing child and launches a new one. Calls go through Unary
 * or Stream, which tie the caller's scope to a gRPC context with BoundContext and return
 * ErrInvalidGrpcClient until BuildClients has stored a stub. run_mu_ guards the job's scope,
 * proc_mu_ the child's pid and restart count, client_mu_ the channel and stubs.
 */
#include "qv/agent/bridge/shield/daemon_job.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "qv/agent/helper/go.h"
#include "qv/agent/log/logger.h"
#include "qv/defer.h"
#include "qv/paths.h"
#include "qv/process/process.h"

namespace qv::agent::bridge::shield {

namespace {

// Paths and limits of the service, told once.
constexpr const char* kBinPath = "/usr/local/quorvane/bin/quorvane-shield.app/Contents/MacOS/quorvane-shield";
constexpr const char* kPidFile = "/usr/local/quorvane/data/quorvane-shield.pid";
constexpr const char* kSocketFile = "/usr/local/quorvane/data/quorvane-shield.sock";
constexpr const char* kLogFile = "/usr/local/quorvane/logs/shield.log";
constexpr int kMaxMessage = 104857600;  // 100 MiB each way
constexpr int kKeepAliveMs = 30 * 60 * 1000;
constexpr int kKeepAliveTimeoutMs = 10 * 60 * 1000;

const log::Logger& Lg() { return log::ShieldLogger(); }

// The code goes into the text and into the Error's number, so a DEADLINE_EXCEEDED status (4) reads
// "rpc error: code = 4 desc = ..." and callers can still compare the number.
Error StatusError(const ::grpc::Status& s) {
  return Error("rpc error: code = " + std::to_string(static_cast<int>(s.error_code())) + " desc = " + s.error_message(),
               static_cast<int>(s.error_code()));
}

// A client context under the caller's deadline and the call's own time-out
// (the earlier wins), cancelled with the caller's scope.
class BoundContext {
 public:
  BoundContext(const CallCtx& c, std::optional<std::chrono::seconds> timeout) : ctx_(c.ctx) {
    auto deadline = c.deadline;
    // With a 5 s time-out, a caller deadline 3 s away stays at 3 s, while one 10 s away, or none,
    // becomes 5 s. With neither a deadline nor a time-out, none is set and only cancellation ends
    // the call early.
    if (timeout) {
      auto own = std::chrono::system_clock::now() + *timeout;
      if (!deadline || own < *deadline) deadline = own;
    }
    if (deadline) client_.set_deadline(*deadline);
    // The callback holds a raw this, so the object must stay at one address for as long as the
    // callback is registered.
    cb_ = ctx_.OnCancel([this] { client_.TryCancel(); });
  }
  // Unregisters before client_ is destroyed, since members go only after this body; otherwise a
  // late cancel would call TryCancel on a dead context.
  ~BoundContext() { ctx_.RemoveCallback(cb_); }
  ::grpc::ClientContext* get() { return &client_; }

 private:
  Context ctx_;
  ::grpc::ClientContext client_;
  uint64_t cb_ = 0;
};

class GrpcScanStream : public ScanStream {
 public:
  // No time-out of its own: a scan may run as long as the caller's deadline and scope allow.
  // reader_ is still null here, and Stream fills it in before handing the object out.
  GrpcScanStream(const CallCtx& c) : bound_(c, std::nullopt) {}
  bool Read(pb::AntiVirusScanResult* out) override { return reader_->Read(out); }
  Error Finish() override {
    ::grpc::Status s = reader_->Finish();
    return s.ok() ? Error() : StatusError(s);
  }
  // Must stay declared before reader_: members are destroyed in reverse order, so the reader goes
  // before the client context it was opened on.
  BoundContext bound_;
  std::unique_ptr<::grpc::ClientReader<pb::AntiVirusScanResult>> reader_;
};

// Waits for the process to end or the scope to be cancelled (then kills it
// with SIGKILL and reaps it). The wait status.
int WaitProcess(pid_t pid, const Context& ctx) {
  // The pidfd becomes readable when the process exits, which lets poll wait for the exit and for
  // cancellation together. It is -1 where the system call fails, and the loop then falls back to
  // short polling.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool killed = false;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A result of 0 means the process is still running, and EINTR is simply tried again. Other
    // errors mean there is no child left to wait for and give -1 instead of a wait status.
    if (r == pid || (r < 0 && errno != EINTR)) {
      if (pidfd >= 0) ::close(pidfd);
      return r == pid ? status : -1;
    }
    if (!killed && ctx.Cancelled()) {
      ::kill(pid, SIGKILL);
      // The signal is sent once, but the loop goes on until waitpid has reaped the process, so the
      // caller may treat the pid as gone after the return.
      killed = true;
    }
    // With a pidfd both descriptors are watched for up to 1000 ms; without one only the wake
    // descriptor is passed, for 50 ms, so an exit is noticed by the next waitpid within about that
    // time.
    struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    ::poll(pidfd >= 0 ? fds : fds + 1, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? 1000 : 50);
  }
}

}  // namespace

namespace {
// Atomic, so the job can be replaced while others read it. A reader gets its own shared_ptr, which
// keeps a replaced job alive until that reader lets go; it is null until one is set.
std::atomic<std::shared_ptr<ShieldDaemonJob>> g_bridge;
}  // namespace

void SetDefaultQuorvaneShieldBridge(std::shared_ptr<ShieldDaemonJob> job) { g_bridge.store(std::move(job)); }
std::shared_ptr<ShieldDaemonJob> DefaultQuorvaneShieldBridge() { return g_bridge.load(); }

const Error& ErrCreateDaemonJob() {
  static const Error e("failed to create quorvane-shield daemon job");
  return e;
}
const Error& ErrInvalidGrpcClient() {
  static const Error e("failed to prepare grpc client for quorvane-shield server");
  return e;
}

ShieldDaemonJob::ShieldDaemonJob(const ShieldJobOptions& opts)
    : StandardDaemonJob(kJobName, kPriority),
      bin_path(SystemPath(kBinPath)),
      pid_file(SystemPath(kPidFile)),
      socket_file(SystemPath(kSocketFile)),
      log_file(SystemPath(kLogFile)),
      opts_(opts),
      tasks_(helper::LogTaskFailure) {}

ShieldDaemonJob::~ShieldDaemonJob() { Stop(); }

Result<std::shared_ptr<ShieldDaemonJob>> ShieldDaemonJob::New(const ShieldJobOptions& opts,
                                                              std::vector<Option> options) {
  std::shared_ptr<ShieldDaemonJob> job(new ShieldDaemonJob(opts));
  struct stat st {};
  // Runs before the options are applied, so it is the default binary path that must exist, even if
  // an option then changes bin_path.
  if (::stat(job->bin_path.c_str(), &st) != 0) {
    return ErrCreateDaemonJob().Wrap(ErrnoError("stat " + job->bin_path, errno).Text());
  }
  for (auto& opt : options) opt(*job);
  return job;
}

// The program comes first: StartProcess takes element 0 as the executable and the rest as its
// arguments.
std::vector<std::string> ShieldDaemonJob::CommandLine() const {
  return {bin_path,   "start",      "--pidfile",   pid_file,  "--sock",         socket_file,
          "--log-file", log_file, "--log-level", log_level, "--subproc-mode"};
}

pid_t ShieldDaemonJob::ProcessId() {
  std::lock_guard lock(proc_mu_);
  return proc_pid_;
}

void ShieldDaemonJob::Run(const Context& job_ctx) {
  {
    // Must come before LaunchChild and HealthLoop, which both take the job's scope from job_ctx_.
    std::lock_guard lock(run_mu_);
    job_ctx_ = job_ctx;
  }
  LaunchChild();
  // Blocks until a channel is made or the job is cancelled, so the health checker does not start
  // before there is a client to check with.
  BuildClients(job_ctx);
  const std::string name = "quorvane-shiled health checker";
  tasks_.Go(name, helper::Logged(name, [this] { HealthLoop(); }));
  job_ctx.Wait();
  // Returns only after the child task and the health loop have ended, which includes killing and
  // reaping the service.
  tasks_.Wait();
}

void ShieldDaemonJob::LaunchChild() {
  Context proc_ctx = Context::Background();
  {
    std::lock_guard lock(run_mu_);
    // A child scope for this launch alone: HealthLoop can cancel it to kill one process while the
    // job goes on, and the end of the job still reaches it.
    proc_ctx = job_ctx_.Child();
  }
  const std::string name = "quorvane-shield";
  tasks_.Go(name, helper::Logged(name, [this, proc_ctx] { ChildTask(proc_ctx); }));
}

// Runs the service and starts it again whenever it exits by itself; a
// service killed on purpose (the job ends, or the health check restarts
// it) ends the task.
void ShieldDaemonJob::ChildTask(Context proc_ctx) {
  Defer done([&] { proc_ctx.Cancel(); });
  for (;;) {
    // Taken before the start, so a start that fails counts as a very short run and is slowed down
    // by RestartDelay like a quick exit.
    const auto started = opts_.clock.Mono();
    Result<pid_t> pid = StartProcess(proc_ctx);
    if (pid.ok() && *pid == 0) return;  // the previous one is not reaped yet
    if (pid.ok()) {
      Lg().Info("start quorvane-shield proc");
      int status = WaitProcess(*pid, proc_ctx);
      if (Error exit = process::ExitError(status); !exit.ok()) {
        Lg().WithError(exit).Error("error occurs in quorvane-shield proc");
      }
      std::lock_guard lock(proc_mu_);
      // Clears the pid only if it is still this task's own. From here on StartProcess may launch
      // again and ProcessId reports 0.
      if (proc_pid_ == *pid) proc_pid_ = 0;
    } else {
      Lg().WithError(pid.error()).Error("failed to start quorvane-shield proc");
    }
    // Checked after the reaping, so a cancelled launch leaves no zombie and does not restart the
    // service.
    if (proc_ctx.Cancelled()) return;
    auto delay = RestartDelay(opts_.clock.Mono() - started);
    Lg().Info("restart quorvane-shield proc in " + std::to_string(delay.count()) + "ms");
    if (delay.count() > 0 && opts_.clock.Sleep(delay, proc_ctx)) return;
  }
}

Result<pid_t> ShieldDaemonJob::StartProcess(const Context& proc_ctx) {
  std::lock_guard lock(proc_mu_);
  // Recorded even when a process is still there, so HealthLoop's next cancel acts on the newest
  // launch.
  proc_ctx_ = proc_ctx;
  // The check and the store of the new pid share one lock, so two overlapping tasks cannot both
  // start a service.
  if (proc_pid_ != 0) return pid_t{0};
  std::vector<std::string> args = CommandLine();
  process::Command command;
  command.program = args[0];
  command.args.assign(args.begin() + 1, args.end());
  command.out = process::Output::kDiscard;
  auto child = process::Start(command);
  if (!child.ok()) return ErrnoError("start " + args[0], child.error().Code());
  proc_pid_ = child->Release();  // reaped by WaitProcess
  return proc_pid_;
}

std::chrono::milliseconds ShieldDaemonJob::RestartDelay(std::chrono::nanoseconds ran) {
  std::lock_guard lock(proc_mu_);
  // A run of at least stable_run forgets earlier quick exits, so the next restart is immediate
  // again.
  if (ran >= opts_.stable_run) quick_exits_ = 0;
  int n = quick_exits_++;
  if (n == 0) return std::chrono::milliseconds(0);
  auto delay = opts_.restart_delay_min;
  // With a minimum of 100 ms and a maximum of 1000 ms, successive quick exits wait 0, 100, 200,
  // 400, 800 and then 1000 ms. Doubling stops once the maximum is reached, so the value cannot
  // grow without bound.
  for (int i = 1; i < n && delay < opts_.restart_delay_max; ++i) delay *= 2;
  return std::min(delay, opts_.restart_delay_max);
}

void ShieldDaemonJob::BuildClients(const Context& ctx) {
  {
    std::shared_lock lock(client_mu_);
    // The stubs are built once. HealthLoop calls this after each restart, and it normally ends
    // here because the channel reconnects by itself.
    if (stub_ != nullptr) return;
  }
  // Making a channel only checks the target; the connection is made, and
  // re-made after a restart, in the background.
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  // Lets keep-alive pings go out on an idle channel too, not only while a call is open.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A local socket: reconnect quickly after a restart instead of backing
  // off for up to two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetMaxSendMessageSize(kMaxMessage);
  args.SetMaxReceiveMessageSize(kMaxMessage);
  while (!ctx.Cancelled()) {
    auto channel = ::grpc::CreateCustomChannel("unix://" + socket_file, ::grpc::InsecureChannelCredentials(), args);
    if (channel != nullptr) {
      Lg().Info("succeed to connect to quorvane-shield grpc server");
      // Channel and both stubs are stored under the exclusive lock, so a call sees either none of
      // them or the full set.
      std::unique_lock lock(client_mu_);
      channel_ = channel;
      stub_ = pb::QuorvaneShield::NewStub(channel);
      health_ = ::grpc::health::v1::Health::NewStub(channel);
      return;
    }
    Lg().Error("failed to connect to quorvane-shield grpc server, will retry later");
    if (opts_.clock.Sleep(opts_.dial_retry, ctx)) return;
  }
}

bool ShieldDaemonJob::Healthy() {
  if (ProcessId() == 0) {
    Lg().Warn("shield process is not running, try to restart it");
    return false;
  }
  // Held in shared mode through the whole check, so other calls run beside it. run_mu_ is taken
  // inside it, but just long enough to copy the scope.
  std::shared_lock lock(client_mu_);
  if (health_ == nullptr) {
    Lg().Warn("health check client for shield process is nil, try to restart it");
    return false;
  }
  Context job_ctx = Context::Background();
  {
    std::lock_guard run(run_mu_);
    job_ctx = job_ctx_;
  }
  // A deadline of its own: a stopped or hung service must not hold the
  // checker for ever.
  BoundContext bound(CallCtx{job_ctx, std::chrono::system_clock::now() + opts_.health_deadline}, std::nullopt);
  // A service that is still coming up gets the whole deadline.
  bound.get()->set_wait_for_ready(true);
  ::grpc::health::v1::HealthCheckRequest req;
  req.set_service(kServiceName);
  ::grpc::health::v1::HealthCheckResponse rep;
  ::grpc::Status s = health_->Check(bound.get(), req, &rep);
  if (!s.ok()) {
    // A check that fails because the job is ending is not logged as an error; HealthLoop then sees
    // the cancelled scope and skips the restart.
    if (!job_ctx.Cancelled()) Lg().WithError(StatusError(s)).Error("failed to check shield service health, try to restart it");
    return false;
  }
  if (rep.status() == ::grpc::health::v1::HealthCheckResponse::SERVING) {
    Lg().Debug("quorvane-shield status is healthy");
    return true;
  }
  Lg().WithField("error", "<nil>").Error("shield service is not healthy (" +
                                          ::grpc::health::v1::HealthCheckResponse::ServingStatus_Name(rep.status()) +
                                          "), try to restart it");
  return false;
}

void ShieldDaemonJob::HealthLoop() {
  Context job_ctx = Context::Background();
  {
    std::lock_guard lock(run_mu_);
    job_ctx = job_ctx_;
  }
  // Sleeps first, so the service has one full interval before its first check. A true result from
  // Sleep ends the loop.
  while (!opts_.clock.Sleep(opts_.health_interval, job_ctx)) {
    if (Healthy() || job_ctx.Cancelled()) continue;
    {
      std::lock_guard lock(proc_mu_);
      proc_ctx_.Cancel();
    }
    // If the old process is not reaped yet, the new task finds its pid and ends at once; the next
    // round then sees pid 0 and launches again. This spares the loop from waiting for the kill.
    LaunchChild();
    BuildClients(job_ctx);
  }
}

template <class Req, class Rep, class Fn>
Result<Rep> ShieldDaemonJob::Unary(const CallCtx& c, const Req& req, std::chrono::seconds timeout, Fn fn) {
  // Shared, so calls run side by side, and held until the reply is in, so the stub cannot be
  // replaced during a call.
  std::shared_lock lock(client_mu_);
  if (stub_ == nullptr) return ErrInvalidGrpcClient();
  BoundContext bound(c, timeout);
  Rep rep;
  ::grpc::Status s = fn(stub_.get(), bound.get(), req, &rep);
  if (!s.ok()) return StatusError(s);
  return rep;
}

template <class Req, class Fn>
Result<std::unique_ptr<ScanStream>> ShieldDaemonJob::Stream(const CallCtx& c, const Req& req, Fn fn) {
  std::shared_lock lock(client_mu_);
  if (stub_ == nullptr) return ErrInvalidGrpcClient();
  // The client context lives inside the stream object, so it outlasts this function and serves the
  // later reads.
  auto stream = std::make_unique<GrpcScanStream>(c);
  // Opening yields a reader even if the service cannot be reached; such a failure shows up as Read
  // returning false and an error from Finish. The lock covers only the opening, not the reads.
  stream->reader_ = fn(stub_.get(), stream->bound_.get(), req);
  return std::unique_ptr<ScanStream>(std::move(stream));
}

using Stub = pb::QuorvaneShield::Stub;
using namespace std::chrono_literals;

// One line per call: its method and its time-out.
#define QV_SHIELD_UNARY(Name, Req, Rep, Timeout)                                              \
  Result<Rep> ShieldDaemonJob::Name(const CallCtx& c, const Req& r) {                         \
    return Unary<Req, Rep>(c, r, Timeout, [](Stub* s, ::grpc::ClientContext* cc, const Req& q, \
                                             Rep* p) { return s->Name(cc, q, p); });           \
  }
// The time-outs are upper limits: EnableAntiVirus may take 1800 s, but a caller deadline 10 s away
// still ends it after 10 s.
QV_SHIELD_UNARY(FetchQuorvaneShieldStatus, Empty, pb::FetchQuorvaneShieldStatusResponse, 5s)
QV_SHIELD_UNARY(InitEdlp, pb::InitEdlpRequest, pb::OperationResponse, 5s)
QV_SHIELD_UNARY(EnableEdlp, Empty, pb::OperationResponse, 5s)
QV_SHIELD_UNARY(DisableEdlp, Empty, pb::OperationResponse, 5s)
QV_SHIELD_UNARY(ParseFileText, pb::ParseFileTextRequest, pb::ParseFileTextResponse, 60s)
QV_SHIELD_UNARY(InitAntiVirus, pb::InitAntiVirusRequest, pb::OperationResponse, 5s)
QV_SHIELD_UNARY(EnableAntiVirus, Empty, pb::OperationResponse, 1800s)
QV_SHIELD_UNARY(DisableAntiVirus, Empty, pb::OperationResponse, 60s)
QV_SHIELD_UNARY(AntiVirusStopScanning, Empty, pb::OperationResponse, 60s)
QV_SHIELD_UNARY(AntiVirusQuarantineFile, pb::AntiVirusQuarantineFileRequest, pb::OperationResponse, 5s)
QV_SHIELD_UNARY(AntiVirusRecoverFile, pb::AntiVirusRecoverFileRequest, pb::OperationResponse, 5s)
QV_SHIELD_UNARY(AntiVirusDeleteQuarantineZoneItem, pb::AntiVirusDeleteQuarantineZoneItemRequest, pb::OperationResponse, 5s)
QV_SHIELD_UNARY(FetchActivatedApp, Empty, pb::FetchActivatedAppResponse, 5s)
QV_SHIELD_UNARY(FetchRunningApps, Empty, pb::FetchRunningAppsResponse, 5s)
#undef QV_SHIELD_UNARY

Result<std::unique_ptr<ScanStream>> ShieldDaemonJob::AntiVirusScanFiles(const CallCtx& c,
                                                                        const pb::AntiVirusScanFilesRequest& r) {
  return Stream(c, r, [](Stub* s, ::grpc::ClientContext* cc, const auto& q) { return s->AntiVirusScanFiles(cc, q); });
}

Result<std::unique_ptr<ScanStream>> ShieldDaemonJob::AntiVirusScanDirs(const CallCtx& c,
                                                                       const pb::AntiVirusScanDirsRequest& r) {
  return Stream(c, r, [](Stub* s, ::grpc::ClientContext* cc, const auto& q) { return s->AntiVirusScanDirs(cc, q); });
}

}  // namespace qv::agent::bridge::shield
