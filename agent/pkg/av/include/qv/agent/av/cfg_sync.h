// The antivirus policy sync: every 600 s (and at once on a login change) the
// policy is fetched (or read from the store when the server cannot be
// reached), kept under "av_cfg_v2", and the scanning service's engine and
// the three antivirus jobs (reporter, scanner, parser) are brought in line
// with it. An unchanged policy (same `enable` and `cfg_version`) only checks
// that the engine's state still matches it, and repairs it when not.
//
// Locking: run_mu_ is held for a whole run (fetch, test, update or check),
// so runs from the scheduler and from a login change never overlap. The held
// policy is an immutable object behind an atomic pointer: readers take it at
// any time without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cfg/v2/av.pb.h"
#include "qv/agent/av/reporter/reporter.h"
#include "qv/agent/av/scanner/scanner.h"
#include "qv/agent/g/context.h"
#include "qv/agent/jobmng/job.h"
#include "qv/agent/jobmng/manager.h"
#include "qv/agent/storage/store.h"
#include "qv/mutex.h"

namespace qv::agent::av {

namespace cfg2 = ::quorvane::ostralune::cfg::v2;

inline constexpr const char* kSyncJobName = "AV_CFG_SYNC_CRONJOB";
inline constexpr std::chrono::seconds kSyncInterval{600};
inline constexpr const char* kStoreKey = "av_cfg_v2";
inline constexpr const char* kDataDir = "/usr/local/quorvane/data/anti-virus";
inline constexpr const char* kVdbDir = "/usr/local/quorvane/data/anti-virus/vdb";
inline constexpr const char* kQuarantineDir = "/usr/local/quorvane/data/anti-virus/quarantine";
inline constexpr uint32_t kVdbUpdateIntervalSec = 86400;

struct SyncOptions {
  jobmng::JobManager* jobs = nullptr;  // where the antivirus jobs live; the registry when null
  std::shared_ptr<storage::Store> store;
  // The default management-server client's FetchAVCfgV2 when null.
  std::function<Result<cfg2::AVCfg>(const Context&)> fetch;
  // The login context; g::LoadParentProcCtx when null.
  std::function<std::shared_ptr<const g::ParentProcCtx>()> login;
  scanner::JobEnv jobs_env;         // clock, store, client and user of the scanner and parser jobs
  reporter::ReporterEnv reporter;   // of the reporter job
  Clock* clock = nullptr;           // first due time; the real clock when null
};

class CfgSyncCronJob : public jobmng::BaseCronJob {
 public:
  // Creates the antivirus folders first (private to root); fails when it
  // cannot.
  static Result<std::shared_ptr<CfgSyncCronJob>> New(SyncOptions opt);

  void Do(const Context& ctx) override;
  // The held policy, or null.
  std::shared_ptr<const cfg2::AVCfg> GetCfg() const { return cfg_.load(); }
  // Removes the three antivirus jobs.
  void DisableAllJob();

 private:
  explicit CfgSyncCronJob(SyncOptions opt);
  std::shared_ptr<const cfg2::AVCfg> FetchNewAVCfg(const Context& ctx);
  void CheckHealth(const Context& ctx);
  Error UpdateAV(std::shared_ptr<const cfg2::AVCfg> cfg, const Context& ctx);
  Error StartAllJob(const std::shared_ptr<const cfg2::AVCfg>& cfg);
  Error RestartEventReporterJob(const std::shared_ptr<const cfg2::AVCfg>& cfg);
  Error RestartScannerJob(const std::shared_ptr<const cfg2::AVCfg>& cfg);
  Error RestartParserJob(const std::shared_ptr<scanner::ScannerDaemonJob>& s,
                         const std::shared_ptr<const cfg2::AVCfg>& cfg);
  std::shared_ptr<bridge::shield::ShieldDaemonJob> Shield() const { return opt_.jobs_env.Shield(); }
  std::shared_ptr<const g::ParentProcCtx> Login() const;
  jobmng::JobManager& Jobs() const;

  SyncOptions opt_;
  Mutex run_mu_;  // one run at a time; taken before nothing else of this job
  std::atomic<std::shared_ptr<const cfg2::AVCfg>> cfg_;
};

// The registered policy sync job, or null.
std::shared_ptr<CfgSyncCronJob> GetCfgSyncCronJob(jobmng::JobManager& jobs = jobmng::GetJobRegistry());
// The running scanner job, or null.
std::shared_ptr<scanner::ScannerDaemonJob> GetScannerDaemonJob(jobmng::JobManager& jobs = jobmng::GetJobRegistry());

// Makes one folder (not its parents) 0700 when missing; an existing one must
// be a folder of this account, and loses any access of others.
Error CheckAndCreatePrivate(const std::string& path);

}  // namespace qv::agent::av
