// The data-loss-prevention policy sync: every 600 s (and at once on a login
// change) the policy is fetched (or read from the store when the server
// cannot be reached), kept under "dlp_cfg", and whenever it differs from the
// policy in force the scanning service's engine and the two feature jobs
// (the entry point and the reporter) are brought in line with it. An
// unchanged policy only checks that the engine is in the state the policy
// asks for, and repairs it when not. An apply that failed is tried again by
// the next run. A logout answer turns the feature off (both jobs, the
// engine) and forgets the policy, so the next login applies it anew.
//
// Once a policy with a report_interval of at least 60 s has been applied,
// the job runs at that interval, as does the reporter.
//
// Locking: run_mu_ is held for a whole run, so runs from the scheduler and
// from a login change never overlap; it is taken before nothing else of this
// job. The policy in force is an immutable object behind an atomic pointer,
// read by GetCfg without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cfg/v2/dlp.pb.h"
#include "qv/agent/bridge/shield/daemon_job.h"
#include "qv/agent/edlp/reporter/reporter.h"
#include "qv/agent/g/context.h"
#include "qv/agent/jobmng/job.h"
#include "qv/agent/jobmng/manager.h"
#include "qv/agent/storage/store.h"
#include "qv/mutex.h"

namespace qv::agent::edlp {

inline constexpr const char* kSyncJobName = "DLP_CFG_SYNC_CRONJOB";
inline constexpr const char* kEntrypointJob = "DLP_ENTRYPOINT_DAEMONJOB";
inline constexpr std::chrono::seconds kSyncInterval{600};
inline constexpr std::chrono::seconds kMinReportInterval{60};
inline constexpr const char* kCfgStoreKey = "dlp_cfg";

using NewEntrypointFn = std::function<Result<std::shared_ptr<jobmng::DaemonJob>>(const cfg2::DlpCfg&)>;

struct SyncOptions {
  jobmng::JobManager* jobs = nullptr;  // where the feature jobs live; the registry when null
  std::shared_ptr<storage::Store> store;
  // The default management-server client's FetchDLPCfgV2 when null.
  std::function<Result<cfg2::DlpCfg>(const Context&)> fetch;
  // The login context; g::LoadParentProcCtx when null.
  std::function<std::shared_ptr<const g::ParentProcCtx>()> login;
  // The scanning-service client; the process's default bridge when null.
  std::function<std::shared_ptr<bridge::shield::ShieldDaemonJob>()> shield;
  // Builds the entry point job (named kEntrypointJob) from a policy.
  // Without it an enabled policy runs the reporter alone.
  NewEntrypointFn new_entrypoint;
  ReporterOptions reporter;  // of every reporter the job builds (its store: `store` when unset)
  Clock* clock = nullptr;    // first due time; the real clock when null
};

class CfgSyncCronJob : public jobmng::BaseCronJob {
 public:
  explicit CfgSyncCronJob(SyncOptions opt);

  void Do(const Context& ctx) override;
  // The policy in force, or null before the first apply and after a logout.
  std::shared_ptr<const cfg2::DlpCfg> GetCfg() const { return cfg_.load(); }

 private:
  std::shared_ptr<cfg2::DlpCfg> FetchNewDLPCfg(const Context& ctx) QV_REQUIRES(run_mu_);
  bool NeedUpdate(const cfg2::DlpCfg& next) const QV_REQUIRES(run_mu_);
  Error UpdateDLP(std::shared_ptr<const cfg2::DlpCfg> cfg) QV_REQUIRES(run_mu_);
  void CheckHealth() QV_REQUIRES(run_mu_);
  // Both feature jobs gone and the engine told to stop; never fails.
  void Disable();
  std::shared_ptr<bridge::shield::ShieldDaemonJob> Shield() const;
  std::shared_ptr<const g::ParentProcCtx> Login() const;
  jobmng::JobManager& Jobs() const;

  SyncOptions opt_;
  Mutex run_mu_;  // one run at a time
  bool applied_ QV_GUARDED_BY(run_mu_) = false;  // the policy in force took effect
  std::atomic<std::shared_ptr<const cfg2::DlpCfg>> cfg_;
};

// The registered policy sync job, or null.
std::shared_ptr<CfgSyncCronJob> GetCfgSyncCronJob(jobmng::JobManager& jobs = jobmng::GetJobRegistry());

// Whether two policies are the same, unknown fields included.
bool SamePolicy(const cfg2::DlpCfg& a, const cfg2::DlpCfg& b);

}  // namespace qv::agent::edlp
