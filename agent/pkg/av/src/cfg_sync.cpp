/*
 * Keeps the antivirus engine and its jobs in step with the policy. Each run of Do holds run_mu_,
 * fetches the policy (or reads the stored copy when the fetch fails), turns it off in memory when
 * no one is logged in, and compares it with cfg_, the policy last applied. A different version or
 * enable flag goes to UpdateAV, which calls the scanning service first and then replaces or
 * removes the reporter, scanner and parser jobs. An equal one leads to CheckHealth, which compares
 * the service's real state with cfg_ and calls UpdateAV again if they differ.
 */
#include "qv/agent/av/cfg_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/log/logger.h"
#include "qv/agentproto/agentproto.h"
#include "qv/paths.h"

namespace qv::agent::av {

namespace {

const log::Logger& Log() { return log::AvLogger(); }
namespace pb = bridge::shield::pb;
constexpr storage::Duration kNoExpiry{-1};

const char* Bool(bool b) { return b ? "true" : "false"; }

using bridge::shield::Verdict;

// Every call of a run takes the run's context: a shutdown cancels it.
bridge::shield::CallCtx Call(const Context& ctx) {
  bridge::shield::CallCtx c;
  c.ctx = ctx;
  return c;
}

}  // namespace

// Uses lstat, so a symbolic link at the path is judged as a link and refused as "not a folder",
// even when it points to a folder. Only ENOENT leads to creation; other lstat errors are returned.
Error CheckAndCreatePrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("lstat", path, errno);
    Log().Info("create av sdk path: " + path);
    if (::mkdir(path.c_str(), 0700) != 0) {
      Error err = PathError("mkdir", path, errno);
      Log().WithError(err).Error("create dir failed: " + path);
      return err;
    }
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return Error("not a folder: " + path);
  if (st.st_uid != ::geteuid()) return Error("folder belongs to another account: " + path);
  // Type and owner are checked before this step because chmod follows links. A folder with mode
  // 0755 gives 0755 & 077 = 055, so it is narrowed to 0700; one with 0700 gives 0 and is left as
  // it is.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return PathError("chmod", path, errno);
  return {};
}

namespace {

// Takes an existing folder with the owner and mode it has; the mode argument, less the umask,
// applies only to a folder made here.
Error CheckAndCreate(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error() : Error("not a folder: " + path);
  Log().Info("create av sdk path: " + path);
  if (::mkdir(path.c_str(), mode) != 0) {
    Error err = PathError("mkdir", path, errno);
    Log().WithError(err).Error("create dir failed: " + path);
    return err;
  }
  return {};
}

// Stops at the first failure. mkdir makes one level only, so the parent of each folder must
// already exist.
Error CreateSDKDir() {
  if (Error err = CheckAndCreatePrivate(SystemPath(kDataDir)); !err.ok()) return err;
  if (Error err = CheckAndCreate(SystemPath(kVdbDir), 0755); !err.ok()) return err;
  return CheckAndCreatePrivate(SystemPath(kQuarantineDir));
}

}  // namespace

// The base class is initialised before opt_, so opt.clock is read before opt is moved from.
CfgSyncCronJob::CfgSyncCronJob(SyncOptions opt)
    : BaseCronJob(kSyncJobName, kSyncInterval, (opt.clock ? *opt.clock : RealClock()).Now()), opt_(std::move(opt)) {
  if (!opt_.fetch) {
    opt_.fetch = [](const Context& ctx) { return bridge::remote::Default()->FetchAVCfgV2(ctx); };
  }
  // The jobs and the reporter share the sync job's store unless the caller gave them one of their
  // own.
  if (!opt_.jobs_env.store) opt_.jobs_env.store = opt_.store;
  if (!opt_.reporter.store) opt_.reporter.store = opt_.store;
}

Result<std::shared_ptr<CfgSyncCronJob>> CfgSyncCronJob::New(SyncOptions opt) {
  if (Error err = CreateSDKDir(); !err.ok()) return err;
  return std::shared_ptr<CfgSyncCronJob>(new CfgSyncCronJob(std::move(opt)));
}

jobmng::JobManager& CfgSyncCronJob::Jobs() const { return opt_.jobs ? *opt_.jobs : jobmng::GetJobRegistry(); }

std::shared_ptr<const g::ParentProcCtx> CfgSyncCronJob::Login() const {
  return opt_.login ? opt_.login() : g::LoadParentProcCtx();
}

void CfgSyncCronJob::Do(const Context& ctx) {
  if (ctx.Cancelled()) return;
  // Held for the whole run, engine start included, so a second run waits and the comparison with
  // cfg_ and the update that follows it are not interleaved with another run.
  MutexLock l(run_mu_);
  auto fetched = FetchNewAVCfg(ctx);
  if (!fetched) return;
  Log().Info(std::string("received av cfg, Enable: ") + Bool(fetched->enable()) + ", Version: " +
             fetched->cfg_version());
  // A copy, so that a logout switches off only the policy in memory; the stored one keeps the
  // server's enable flag.
  auto p = std::make_shared<cfg2::AVCfg>(*fetched);
  auto login = Login();
  if (!login || !login->IsLogin) {
    p->set_enable(false);
    Log().Info("av disabled due to session logout");
  }
  auto held = cfg_.load();
  // With "v1" enabled held, a logout makes p "v1" disabled: the flags differ and UpdateAV switches
  // off. Content changed under the same version and flag is not picked up.
  if (held && held->enable() == p->enable() && held->cfg_version() == p->cfg_version()) {
    Log().Debug("no need to update av cfg, just check health here");
    CheckHealth(ctx);
    return;
  }
  if (Error err = UpdateAV(p, ctx); !err.ok()) {
    Log().WithError(err).Error("failed to update av cfg");
    return;
  }
  Log().Debug("updating av cfg succeed");
}

// Null tells Do to end the run: either the user is logged out or there is neither a fetched nor a
// stored policy. Failing to save a fetched policy is only logged, and the policy is still used.
std::shared_ptr<const cfg2::AVCfg> CfgSyncCronJob::FetchNewAVCfg(const Context& ctx) {
  auto fetched = opt_.fetch(ctx);
  if (fetched.ok()) {
    auto bytes = agentproto::Encode(*fetched);
    Error err = !bytes.ok()   ? bytes.error()
                : !opt_.store ? Error("store is not open")
                              : opt_.store->SetItem(kStoreKey, *bytes, kNoExpiry);
    if (!err.ok()) Log().WithError(err).Info("fail to save av cfg to local storage");
    return std::make_shared<const cfg2::AVCfg>(std::move(*fetched));
  }
  // A logout must not fall through to the stored policy below, which would bring the jobs back;
  // other fetch errors do use it.
  if (fetched.error().Root().Is(bridge::remote::ErrUserLogout())) {
    DisableAllJob();
    Error err = opt_.store ? opt_.store->DeleteItem(kStoreKey) : Error("store is not open");
    if (!err.ok()) Log().WithError(err).Info("fail to delete av cfg from local storage");
    // Forgotten too, so that the next login makes the jobs again.
    cfg_.store(nullptr);
    return nullptr;
  }
  Log().WithError(fetched.error()).Error("fail to fetch av cfg from remote server");
  auto stored = opt_.store ? opt_.store->GetItemCopy(kStoreKey) : Result<std::string>(Error("store is not open"));
  auto cfg = std::make_shared<cfg2::AVCfg>();
  Error err = stored.ok() ? agentproto::Decode(*stored, cfg.get()) : stored.error();
  Log().Debug("load cached cfg");
  if (!err.ok()) {
    Log().WithError(err).Info("fail to fetch av cfg from local storage");
    return nullptr;
  }
  return cfg;
}

void CfgSyncCronJob::CheckHealth(const Context& ctx) {
  auto shield = Shield();
  auto status = shield ? shield->FetchQuorvaneShieldStatus(Call(ctx), bridge::shield::Empty{})
                       : Result<pb::FetchQuorvaneShieldStatusResponse>(Error("scanning service client is not set"));
  if (!status.ok()) {
    Log().WithError(status.error()).Error("failed to check shield process status");
    return;
  }
  auto held = cfg_.load();
  bool expected = held && held->enable();
  if (expected == status->av_module_enabled()) return;
  Log().Warn(std::string("Expected anti-virus module status ") + Bool(expected) + ", actually module status " +
             Bool(status->av_module_enabled()));
  (void)UpdateAV(held, ctx).ok();  // its failure shows at the next check
}

Error CfgSyncCronJob::UpdateAV(std::shared_ptr<const cfg2::AVCfg> p, const Context& ctx) {
  // Stored before the service is called, so after a failed call the next run with the same policy
  // goes to CheckHealth, which tries again if the module's state differs.
  cfg_.store(p);
  auto shield = Shield();
  // An enabled policy without threat options takes the disabling path below.
  if (p && p->enable() && p->threat_opts_size() > 0) {
    if (!shield) return Error("scanning service client is not set").Wrap("failed to invoke InitAntiVirus");
    pb::InitAntiVirusRequest req;
    auto login = Login();
    req.set_vdb_srv_address(login ? login->Domain : std::string());
    req.set_vdb_install_dir(SystemPath(kVdbDir));
    req.set_quarantine_dir(SystemPath(kQuarantineDir));
    req.set_vdb_update_interval_sec(kVdbUpdateIntervalSec);
    // The jobs are touched only after both calls succeed; an error here or from EnableAntiVirus
    // returns with the earlier jobs as they were.
    if (Error err = Verdict(shield->InitAntiVirus(Call(ctx), req), "failed to invoke InitAntiVirus"); !err.ok()) {
      return err;
    }
    Log().Info("invoke InitAntiVirus succeed");
    // Up to 30 min on a first database download: the run's context (which
    // the agent's shutdown cancels) ends it sooner.
    if (Error err = Verdict(shield->EnableAntiVirus(Call(ctx), bridge::shield::Empty{}), "failed to invoke EnableAntiVirus");
        !err.ok()) {
      return err;
    }
    Log().Info("invoke EnableAntiVirus succeed");
    return StartAllJob(p);
  }
  if (shield) {
    // Failures are logged and not returned, so the jobs are removed even when the service can't be
    // reached.
    auto r = shield->DisableAntiVirus(Call(ctx), bridge::shield::Empty{});
    if (!r.ok()) {
      Log().WithError(r.error()).Error("failed to invoke DisableAntiVirus");
    } else if (!r->success()) {
      Log().Warn("failed to invoke DisableAntiVirus, error: " + r->message());
    } else {
      Log().Info("invoke DisableAntiVirus succeed");
    }
  }
  DisableAllJob();
  return {};
}

Error CfgSyncCronJob::StartAllJob(const std::shared_ptr<const cfg2::AVCfg>& cfg) {
  if (Error err = RestartEventReporterJob(cfg); !err.ok()) return err;
  return RestartScannerJob(cfg);
}

void CfgSyncCronJob::DisableAllJob() {
  Log().Info("disable all job");
  Jobs().DeregisterCronJob(reporter::kReporterJobName);
  Jobs().DeregisterDaemonJob(scanner::kScannerJobName);
  Jobs().DeregisterDaemonJob(scanner::kParserJobName);
}

Error CfgSyncCronJob::RestartEventReporterJob(const std::shared_ptr<const cfg2::AVCfg>& cfg) {
  Log().Info("restart event reporter job");
  // The reporter is given its policy when it is made, so a new policy needs a new job, and the old
  // one under this name goes first.
  Jobs().DeregisterCronJob(reporter::kReporterJobName);
  if (!cfg || !cfg->enable()) return {};
  return Jobs().RegisterCronJob(std::make_shared<reporter::EventReporter>(cfg, opt_.reporter));
}

Error CfgSyncCronJob::RestartScannerJob(const std::shared_ptr<const cfg2::AVCfg>& cfg) {
  Log().Info("restart scanner job");
  Jobs().DeregisterDaemonJob(scanner::kScannerJobName);
  if (!cfg || !cfg->enable()) return {};
  auto job = scanner::ScannerDaemonJob::New(cfg, opt_.jobs_env);
  if (Error err = Jobs().RegisterDaemonJob(job); !err.ok()) return err;
  // Threats found before the parser starts wait in the scanner's result channel.
  Jobs().StartDaemonJob(scanner::kScannerJobName);
  return RestartParserJob(job, cfg);
}

// The parser is tied to the scanner object passed in, so replacing the scanner means replacing the
// parser too.
Error CfgSyncCronJob::RestartParserJob(const std::shared_ptr<scanner::ScannerDaemonJob>& s,
                                       const std::shared_ptr<const cfg2::AVCfg>& cfg) {
  Log().Info("restart result parser job");
  Jobs().DeregisterDaemonJob(scanner::kParserJobName);
  if (!cfg || !cfg->enable()) return {};
  if (Error err = Jobs().RegisterDaemonJob(scanner::ResultParserDaemonJob::New(s, cfg, opt_.jobs_env)); !err.ok()) {
    return err;
  }
  Jobs().StartDaemonJob(scanner::kParserJobName);
  return {};
}

std::shared_ptr<CfgSyncCronJob> GetCfgSyncCronJob(jobmng::JobManager& jobs) {
  return std::dynamic_pointer_cast<CfgSyncCronJob>(jobs.LoadCronJob(kSyncJobName));
}

// Null when no such job is registered or it has another type. A policy update registers a new
// scanner, so a pointer kept from an earlier call may refer to the replaced one.
std::shared_ptr<scanner::ScannerDaemonJob> GetScannerDaemonJob(jobmng::JobManager& jobs) {
  return std::dynamic_pointer_cast<scanner::ScannerDaemonJob>(jobs.LoadDaemonJob(scanner::kScannerJobName));
}

}  // namespace qv::agent::av
