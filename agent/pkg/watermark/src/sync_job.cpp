#include "qv/agent/watermark/sync_job.h"

#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/g/context.h"
#include "qv/agent/log/logger.h"
#include "qv/agentproto/agentproto.h"

namespace qv::agent::watermark {

namespace {

const log::Logger& Log() { return log::WatermarkLogger(); }

constexpr storage::Duration kNoExpiry{-1};

}  // namespace

CfgSyncCronJob::CfgSyncCronJob(SyncOptions opt)
    : BaseCronJob(kSyncJobName, kSyncInterval, (opt.clock ? *opt.clock : RealClock()).Now()), opt_(std::move(opt)) {
  if (!opt_.fetch) {
    opt_.fetch = [](const Context& ctx) { return bridge::remote::Default()->FetchScreenWatermarkCfg(ctx); };
  }
}

bool CfgSyncCronJob::IsLogin() const { return opt_.is_login ? opt_.is_login() : g::LoadParentProcCtx()->IsLogin; }

void CfgSyncCronJob::Do(const Context& ctx) {
  if (ctx.Cancelled()) return;
  std::lock_guard<std::mutex> l(run_mu_);
  auto cfg = FetchNewScreenWatermarkCfg(ctx);
  if (!cfg) return;
  Log().Debug(std::string("received watermark cfg, Enable: ") + (cfg->enable() ? "true" : "false") +
              ", Version: " + cfg->cfg_version());
  if (!IsLogin()) {
    cfg->set_enable(false);
    Log().Debug("watermark disabled due to session logout");
  }
  if (!NeedUpdate(*cfg)) {
    Log().Debug("no need to update watermark cfg");
    return;
  }
  if (Error err = UpdateWatermark(*cfg); !err.ok()) {
    Log().WithError(err).Error("failed to update watermark cfg");
    return;
  }
  Log().Debug("updating watermark cfg succeed");
}

std::optional<ScreenWatermarkCfg> CfgSyncCronJob::FetchNewScreenWatermarkCfg(const Context& ctx) {
  auto fetched = opt_.fetch(ctx);
  if (fetched.ok()) {
    auto bytes = agentproto::Encode(*fetched);
    Error err = !bytes.ok()   ? bytes.error()
                : !opt_.store ? Error("store is not open")
                              : opt_.store->SetItem(kStoreKey, *bytes, kNoExpiry);
    if (!err.ok()) Log().WithError(err).Info("fail to save watermark cfg to local storage");
    return *fetched;
  }
  if (fetched.error().Root().Is(bridge::remote::ErrUserLogout())) {
    HandleLogoutEvent();
    return std::nullopt;
  }
  Log().WithError(fetched.error()).Info("fail to fetch watermark cfg from remote server");
  auto stored = opt_.store ? opt_.store->GetItemCopy(kStoreKey) : Result<std::string>(Error("store is not open"));
  ScreenWatermarkCfg cfg;
  Error err = stored.ok() ? agentproto::Decode(*stored, &cfg) : stored.error();
  if (!err.ok()) {
    Log().WithError(err).Info("fail to fetch watermark cfg from local storage");
    return std::nullopt;
  }
  return cfg;
}

bool CfgSyncCronJob::NeedUpdate(const ScreenWatermarkCfg& fetched) const {
  if (!watermark_cfg_ || fetched.enable() != watermark_cfg_->enable()) return true;
  if (fetched.cfg_version() != watermark_cfg_->cfg_version()) return true;
  if (!watermark_cfg_->enable()) return false;
  return ParseLUMENOOpts(&fetched, opt_.parse).WatermarkTextValue != current_text_;
}

Error CfgSyncCronJob::UpdateWatermark(const ScreenWatermarkCfg& cfg) {
  watermark_cfg_ = cfg;
  if (!cfg.enable() || !IsLogin()) {
    opt_.jobs->DeregisterDaemonJob(kJobName);
    return {};
  }
  LUMENOOpts opts = ParseLUMENOOpts(&cfg, opt_.parse);
  if (Error err = opts.Validate(); !err.ok()) {
    // Nothing to show: the old text must not stay on screen as if it were
    // the policy's.
    opt_.jobs->DeregisterDaemonJob(kJobName);
    current_text_.clear();
    return err;
  }
  auto job = NewLUMENODaemonJob(opts, opt_.viewer);
  if (!job.ok()) return job.error();
  opt_.jobs->DeregisterDaemonJob(kJobName);
  if (Error err = opt_.jobs->RegisterDaemonJob(*job); !err.ok()) return err;
  opt_.jobs->StartDaemonJob(kJobName);
  current_text_ = opts.WatermarkTextValue;
  return {};
}

Error CfgSyncCronJob::RestoreWatermark() {
  std::lock_guard<std::mutex> l(run_mu_);
  if (!watermark_cfg_) return {};
  ScreenWatermarkCfg held = *watermark_cfg_;
  return UpdateWatermark(held);
}

void CfgSyncCronJob::HandleLogoutEvent() {
  Error err = opt_.store ? opt_.store->DeleteItem(kStoreKey) : Error("store is not open");
  if (!err.ok()) Log().WithError(err).Error("fail to delete watermark cfg from local storage");
  opt_.jobs->DeregisterDaemonJob(kJobName);
  watermark_cfg_.reset();
}

}  // namespace qv::agent::watermark
