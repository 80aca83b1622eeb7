#include "qv/agent/edlp/sync/cfg_sync.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdlib>
#include <optional>

#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/log/logger.h"
#include "qv/agentproto/agentproto.h"
#include "qv/paths.h"

namespace qv::agent::edlp {

namespace {

const log::Logger& Log() { return log::DlpLogger(); }
namespace pb = bridge::shield::pb;
constexpr storage::Duration kNoExpiry{-1};

const char* Bool(bool b) { return b ? "true" : "false"; }

using bridge::shield::Verdict;

// The policy's report_interval when it is one to follow.
std::optional<std::chrono::seconds> ReportInterval(const cfg2::DlpCfg& cfg) {
  if (!cfg.has_ctrl_cfg() || !cfg.ctrl_cfg().has_event_reporter_ctrl()) return std::nullopt;
  std::chrono::seconds s{cfg.ctrl_cfg().event_reporter_ctrl().report_interval()};
  if (s < kMinReportInterval) return std::nullopt;
  return s;
}

std::string TmpDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : SystemPath("/tmp");
}

std::string Canonical(const cfg2::DlpCfg& cfg) {
  std::string out;
  google::protobuf::io::StringOutputStream s(&out);
  google::protobuf::io::CodedOutputStream c(&s);
  c.SetSerializationDeterministic(true);
  cfg.SerializeToCodedStream(&c);
  return out;
}

}  // namespace

bool SamePolicy(const cfg2::DlpCfg& a, const cfg2::DlpCfg& b) { return Canonical(a) == Canonical(b); }

CfgSyncCronJob::CfgSyncCronJob(SyncOptions opt)
    : BaseCronJob(kSyncJobName, kSyncInterval, (opt.clock ? *opt.clock : RealClock()).Now()), opt_(std::move(opt)) {
  if (!opt_.fetch) {
    opt_.fetch = [](const Context& ctx) { return bridge::remote::Default()->FetchDLPCfgV2(ctx); };
  }
  if (!opt_.reporter.store) opt_.reporter.store = opt_.store;
  if (!opt_.reporter.clock) opt_.reporter.clock = opt_.clock;
}

jobmng::JobManager& CfgSyncCronJob::Jobs() const { return opt_.jobs ? *opt_.jobs : jobmng::GetJobRegistry(); }

std::shared_ptr<const g::ParentProcCtx> CfgSyncCronJob::Login() const {
  return opt_.login ? opt_.login() : g::LoadParentProcCtx();
}

std::shared_ptr<bridge::shield::ShieldDaemonJob> CfgSyncCronJob::Shield() const {
  return opt_.shield ? opt_.shield() : bridge::shield::DefaultQuorvaneShieldBridge();
}

void CfgSyncCronJob::Do(const Context& ctx) {
  if (ctx.Cancelled()) return;
  MutexLock l(run_mu_);
  auto next = FetchNewDLPCfg(ctx);
  if (!next) return;
  Log().Debug(std::string("received dlp cfg, Enable: ") + Bool(next->enable()));
  auto login = Login();
  if (!login || !login->IsLogin) {
    next->set_enable(false);  // in memory only: the stored copy keeps the server's value
    Log().Debug("dlp disabled due to session logout");
  }
  if (!NeedUpdate(*next)) {
    Log().Debug("no need to update dlp cfg, just check health here");
    CheckHealth();
    return;
  }
  if (Error err = UpdateDLP(std::move(next)); !err.ok()) {
    Log().WithError(err).Error("failed to update dlp cfg");
    return;
  }
  Log().Debug("updating dlp cfg succeed");
}

std::shared_ptr<cfg2::DlpCfg> CfgSyncCronJob::FetchNewDLPCfg(const Context& ctx) {
  auto fetched = opt_.fetch(ctx);
  if (fetched.ok()) {
    auto bytes = agentproto::Encode(*fetched);
    Error err = !bytes.ok()   ? bytes.error()
                : !opt_.store ? Error("store is not open")
                              : opt_.store->SetItem(kCfgStoreKey, *bytes, kNoExpiry);
    if (!err.ok()) Log().WithError(err).Info("fail to save dlp cfg to local storage");
    return std::make_shared<cfg2::DlpCfg>(std::move(fetched).value());
  }
  if (fetched.error().Root().Is(bridge::remote::ErrUserLogout())) {
    // The whole feature goes, not only the entry point: a reporter left
    // behind would go on posting for a session that has ended, and a
    // policy kept in force would make the next login's identical policy
    // look applied.
    Disable();
    Error err = opt_.store ? opt_.store->DeleteItem(kCfgStoreKey) : Error("store is not open");
    if (!err.ok()) Log().WithError(err).Info("fail to delete dlp cfg from local storage");
    cfg_.store(nullptr);
    applied_ = false;
    return nullptr;
  }
  Log().WithError(fetched.error()).Info("fail to fetch dlp cfg from remote server");
  auto stored = opt_.store ? opt_.store->GetItemCopy(kCfgStoreKey) : Result<std::string>(Error("store is not open"));
  auto cfg = std::make_shared<cfg2::DlpCfg>();
  Error err = stored.ok() ? agentproto::Decode(*stored, cfg.get()) : stored.error();
  if (!err.ok()) {
    Log().WithError(err).Info("fail to fetch dlp cfg from local storage");
    return nullptr;
  }
  return cfg;
}

bool CfgSyncCronJob::NeedUpdate(const cfg2::DlpCfg& next) const {
  auto held = cfg_.load();
  // Any difference counts: leakage rules, matchers and upload switches live
  // in the entry point and the reporter built from the policy, so a policy
  // that changes only those must rebuild them too.
  return !applied_ || !held || !SamePolicy(*held, next);
}

Error CfgSyncCronJob::UpdateDLP(std::shared_ptr<const cfg2::DlpCfg> p) {
  cfg_.store(p);
  applied_ = false;
  auto every = ReportInterval(*p);
  if (every) SetInterval(*every);
  if (!p->enable()) {
    Disable();
    applied_ = true;
    return {};
  }
  auto shield = Shield();
  if (!shield) return Error("scanning service client is not set").Wrap("failed to invoke InitEdlp");
  pb::InitEdlpRequest req;
  req.set_tmp_archive_dir(TmpDir());
  if (Error err = Verdict(shield->InitEdlp({}, req), "failed to invoke InitEdlp"); !err.ok()) return err;
  Log().Info("invoke InitEdlp succeed");
  if (Error err = Verdict(shield->EnableEdlp({}, bridge::shield::Empty{}), "failed to invoke EnableEdlp"); !err.ok()) {
    return err;
  }
  Log().Info("invoke EnableEdlp succeed");

  if (opt_.new_entrypoint) {
    auto entry = opt_.new_entrypoint(*p);
    if (!entry.ok()) return entry.error().Wrap("failed to build the dlp entry point");
    Jobs().DeregisterDaemonJob(kEntrypointJob);
    if (Error err = Jobs().RegisterDaemonJob(*entry); !err.ok()) return err;
    Jobs().StartDaemonJob(kEntrypointJob);
  } else {
    Log().Warn("no dlp entry point in this build: only stored events are reported");
  }

  auto reporter = NewReporter(*p, opt_.reporter);
  if (every) reporter->SetInterval(*every);
  Jobs().DeregisterCronJob(kReporterJobName);
  if (Error err = Jobs().RegisterCronJob(reporter); !err.ok()) return err;
  applied_ = true;
  return {};
}

void CfgSyncCronJob::Disable() {
  Jobs().DeregisterDaemonJob(kEntrypointJob);
  Jobs().DeregisterCronJob(kReporterJobName);
  auto shield = Shield();
  auto r = shield ? shield->DisableEdlp({}, bridge::shield::Empty{})
                  : Result<pb::OperationResponse>(Error("scanning service client is not set"));
  if (!r.ok()) {
    Log().WithError(r.error()).Error("failed to invoke DisableEdlp");
  } else if (r->success()) {
    Log().Info("invoke DisableEdlp succeed");
  } else {
    Log().Warn("failed to invoke DisableEdlp, error: " + r->message());
  }
}

void CfgSyncCronJob::CheckHealth() {
  auto shield = Shield();
  auto status = shield ? shield->FetchQuorvaneShieldStatus({}, bridge::shield::Empty{})
                       : Result<pb::FetchQuorvaneShieldStatusResponse>(Error("scanning service client is not set"));
  if (!status.ok()) {
    Log().WithError(status.error()).Error("failed to check shield process status");
    return;
  }
  auto held = cfg_.load();
  if (!held || held->enable() == status->edlp_module_enabled()) return;
  Log().Warn(std::string("Expected edlp module status ") + Bool(held->enable()) + ", actually module status " +
             Bool(status->edlp_module_enabled()));
  if (Error err = UpdateDLP(held); !err.ok()) Log().WithError(err).Error("failed to update dlp cfg");
}

std::shared_ptr<CfgSyncCronJob> GetCfgSyncCronJob(jobmng::JobManager& jobs) {
  return std::dynamic_pointer_cast<CfgSyncCronJob>(jobs.LoadCronJob(kSyncJobName));
}

}  // namespace qv::agent::edlp
