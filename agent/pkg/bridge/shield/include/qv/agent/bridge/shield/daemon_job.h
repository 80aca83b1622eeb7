// The scanning service as the agent's child: one daemon job starts
// quorvane-shield with its fixed command line, keeps one gRPC connection to
// its socket, restarts it as soon as it exits (at once the first time, then
// with a growing delay while it keeps failing), checks its health every
// interval (with a deadline of its own, so a hung service is restarted too)
// and restarts it when the answer is missing or negative. The same job is
// the client of the 16 calls.
//
// Locking: client_mu_ (shared for calls, exclusive only when the client is
// first made) guards stub_ and health_; proc_mu_ guards the process fields
// (proc_pid_, proc_ctx_, quick_exits_). Neither is held while waiting for the
// process; client_mu_ is held (shared) for a whole unary call. Never take
// client_mu_ while holding proc_mu_.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "proto/quorvane_shield.grpc.pb.h"
#include "qv/agent/jobmng/job.h"
#include "qv/clock.h"
#include "qv/error.h"
#include "qv/task_group.h"

namespace qv::agent::bridge::shield {

namespace pb = ::quorvane::ostralune::shield::v1;
using Empty = ::google::protobuf::Empty;

inline constexpr const char* kJobName = "QUORVANE_SHIELD_DAEMONJOB";
inline constexpr int64_t kPriority = 99;
inline constexpr const char* kServiceName = "quorvane.ostralune.shield.v1.QuorvaneShield";

// The verdict of one engine call: the transport error wrapped with `what`,
// or the reply's refusal ("<what>, error: <message>").
inline Error Verdict(const Result<pb::OperationResponse>& r, const std::string& what) {
  if (!r.ok()) return r.error().Wrap(what);
  if (!r->success()) return Error(what + ", error: " + r->message());
  return {};
}

const Error& ErrCreateDaemonJob();    // "failed to create quorvane-shield daemon job"
const Error& ErrInvalidGrpcClient();  // "failed to prepare grpc client for quorvane-shield server"

// Clock and timings of the supervision; the defaults are the agent's.
struct ShieldJobOptions {
  // Health ticks, dial retries and restart delays run on this clock.
  Clock& clock = RealClock();
  // Between two health checks.
  std::chrono::milliseconds health_interval{60000};
  // Longest wait for one health answer. A gRPC deadline, so real time.
  std::chrono::milliseconds health_deadline{10000};
  // Between two failed dials.
  std::chrono::milliseconds dial_retry{60000};
  // A service that exits is started again at once. One that ran for less
  // than stable_run and exits again waits restart_delay_min, doubled on each
  // further quick exit up to restart_delay_max (the health interval: never
  // later than the periodic check would restart it).
  std::chrono::milliseconds stable_run{10000};
  std::chrono::milliseconds restart_delay_min{1000};
  std::chrono::milliseconds restart_delay_max{60000};
};

// Deadline and cancellation of one call as the caller gives them.
struct CallCtx {
  Context ctx = Context::Background();
  std::optional<std::chrono::system_clock::time_point> deadline;
};

// A scan's result stream; read until Read gives false, then Finish.
class ScanStream {
 public:
  virtual ~ScanStream() = default;
  virtual bool Read(pb::AntiVirusScanResult* out) = 0;
  virtual Error Finish() = 0;
};

class ShieldDaemonJob : public jobmng::StandardDaemonJob {
 public:
  using Option = std::function<void(ShieldDaemonJob&)>;
  static Result<std::shared_ptr<ShieldDaemonJob>> New(const ShieldJobOptions& opts = {},
                                                      std::vector<Option> options = {});
  ~ShieldDaemonJob() override;

  // The 16 calls, each under its own time-out (scans: the caller's only).
  Result<pb::FetchQuorvaneShieldStatusResponse> FetchQuorvaneShieldStatus(const CallCtx& c, const Empty& r);
  Result<pb::OperationResponse> InitEdlp(const CallCtx& c, const pb::InitEdlpRequest& r);
  Result<pb::OperationResponse> EnableEdlp(const CallCtx& c, const Empty& r);
  Result<pb::OperationResponse> DisableEdlp(const CallCtx& c, const Empty& r);
  Result<pb::ParseFileTextResponse> ParseFileText(const CallCtx& c, const pb::ParseFileTextRequest& r);
  Result<pb::OperationResponse> InitAntiVirus(const CallCtx& c, const pb::InitAntiVirusRequest& r);
  Result<pb::OperationResponse> EnableAntiVirus(const CallCtx& c, const Empty& r);
  Result<pb::OperationResponse> DisableAntiVirus(const CallCtx& c, const Empty& r);
  Result<std::unique_ptr<ScanStream>> AntiVirusScanFiles(const CallCtx& c, const pb::AntiVirusScanFilesRequest& r);
  Result<std::unique_ptr<ScanStream>> AntiVirusScanDirs(const CallCtx& c, const pb::AntiVirusScanDirsRequest& r);
  Result<pb::OperationResponse> AntiVirusStopScanning(const CallCtx& c, const Empty& r);
  Result<pb::OperationResponse> AntiVirusQuarantineFile(const CallCtx& c, const pb::AntiVirusQuarantineFileRequest& r);
  Result<pb::OperationResponse> AntiVirusRecoverFile(const CallCtx& c, const pb::AntiVirusRecoverFileRequest& r);
  Result<pb::OperationResponse> AntiVirusDeleteQuarantineZoneItem(const CallCtx& c,
                                                                  const pb::AntiVirusDeleteQuarantineZoneItemRequest& r);
  Result<pb::FetchActivatedAppResponse> FetchActivatedApp(const CallCtx& c, const Empty& r);
  Result<pb::FetchRunningAppsResponse> FetchRunningApps(const CallCtx& c, const Empty& r);

  // The command line the service is started with (program first).
  std::vector<std::string> CommandLine() const;
  // Pid of the running service, or 0.
  pid_t ProcessId();

  // Settings (options set them before the first Start).
  std::string bin_path, pid_file, socket_file, log_file, log_level = "INFO";

 protected:
  // Starts the service, dials it and checks its health until job_ctx ends.
  void Run(const Context& job_ctx) override;

 private:
  explicit ShieldDaemonJob(const ShieldJobOptions& opts);
  void LaunchChild();
  void ChildTask(Context proc_ctx);
  // Starts the service under proc_ctx: its pid, 0 when the previous one is
  // not reaped yet (nothing started), or the error.
  Result<pid_t> StartProcess(const Context& proc_ctx);
  // The wait before the next start, after a run of the given length.
  std::chrono::milliseconds RestartDelay(std::chrono::nanoseconds ran);
  void BuildClients(const Context& ctx);
  void HealthLoop();
  bool Healthy();
  template <class Req, class Rep, class Fn>
  Result<Rep> Unary(const CallCtx& c, const Req& req, std::chrono::seconds timeout, Fn fn);
  template <class Req, class Fn>
  Result<std::unique_ptr<ScanStream>> Stream(const CallCtx& c, const Req& req, Fn fn);

  const ShieldJobOptions opts_;

  std::mutex run_mu_;  // guards job_ctx_
  Context job_ctx_ = Context::Background();
  TaskGroup tasks_;  // the child task and the health checker of a run

  std::mutex proc_mu_;
  pid_t proc_pid_ = 0;
  Context proc_ctx_ = Context::Background();
  int quick_exits_ = 0;  // exits in a row, each after a run shorter than stable_run

  std::shared_mutex client_mu_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<pb::QuorvaneShield::Stub> stub_;
  std::unique_ptr<::grpc::health::v1::Health::Stub> health_;
};

// The agent's one scanning-service job: set once by start-up before any job
// runs, read by every feature that calls the service.
void SetDefaultQuorvaneShieldBridge(std::shared_ptr<ShieldDaemonJob> job);
std::shared_ptr<ShieldDaemonJob> DefaultQuorvaneShieldBridge();

}  // namespace qv::agent::bridge::shield
