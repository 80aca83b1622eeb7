/*
 * Runs the life of a check: Service fetches, matches and reports, while ProcMng holds the current
 * Service and swaps it under its lock. Stop cancels a context that is never renewed, so a stopped
 * Service yields no further results and StartService builds a new one.
 */
#include "qv/gojson.h"
#include "qv/procmng/procmng.h"
#include "qv/service/logger.h"

namespace qv::procmng {

Service::Service(Options opts) : opts_(std::move(opts)) {
  if (!opts_.list) opts_.list = [](const auto& names) { return ScanAndFilterProcess(names); };
  if (!opts_.signer) {
    opts_.signer = [limit = opts_.codesign_timeout](const Context& ctx, const std::string& path) {
      return GetCodeSignAuthority(path, limit, ctx);
    };
  }
}

Service::~Service() {
  Stop();
  reports_.Close();
}

bool Service::IsRunning() const { return running_.load(); }

void Service::Start() { running_.store(true); }

void Service::Stop() {
  running_.store(false);
  // Cancelled before the wait so that a report still being sent can end early instead of holding
  // up Stop.
  ctx_.Cancel();
  reports_.Wait();
}

std::optional<std::vector<ProcessData>> Service::DoCheck() {
  // running_ is not consulted here; cancelling ctx_ is what ends a check.
  auto policy = opts_.api->FetchProcessPolicy(ctx_);
  if (!policy.ok()) {
    QVLOGLN("fetch process policy failed:", policy.error());
    return std::nullopt;
  }
  auto alarms = CheckProcess(*policy);
  if (!alarms.ok()) {
    QVLOGLN("check process failed:", alarms.error());
    return std::nullopt;
  }
  if (ctx_.Cancelled()) return std::nullopt;  // stopped meanwhile: nothing to report to
  ProcessAlarmData report{*alarms};
  // The task holds its own copies of the client, context and alarms and does not use `this`, so
  // the alarms can be moved out to the caller while it runs.
  reports_.Go("proc-report", [api = opts_.api, ctx = ctx_, report] {
    if (Error e = api->ReportProcessAlarm(ctx, report); !e.ok()) QVLOGLN("report process alarm failed:", e);
  });
  return std::move(*alarms);
}

std::vector<ProcessData> Service::GetAlarmInfoCache() const {
  MutexLock lock(cache_mu_);
  return alarms_;
}

void Service::SetAlarmInfoCache(std::vector<ProcessData> alarms) {
  MutexLock lock(cache_mu_);
  alarms_ = std::move(alarms);
}

ProcMng::ProcMng(Factory make) : make_(std::move(make)) {
  if (!make_) {
    make_ = [] {
      Options o;
      o.api = NewRemoteAPIClient();
      return std::make_shared<Service>(o);
    };
  }
}

void ProcMng::StartService() {
  MutexLock lock(mu_);
  if (service_ && service_->IsRunning()) return;
  service_ = make_();
  service_->Start();
}

std::shared_ptr<Service> ProcMng::GetService() {
  MutexLock lock(mu_);
  return service_;
}

void ProcMng::StopService() {
  std::shared_ptr<Service> old;
  {
    // The lock covers only the swap. Stop waits for reports, and holding mu_ through that would
    // block GetService and StartService.
    MutexLock lock(mu_);
    old = std::move(service_);
  }
  if (old) old->Stop();
}

std::optional<std::vector<ProcessData>> ProcMng::CheckProcessRisk() {
  // This reference keeps the service alive until DoCheck returns, even if StopService drops the
  // holder's own meanwhile.
  std::shared_ptr<Service> service = GetService();
  if (!service) return std::nullopt;
  return service->DoCheck();
}

ProcMng& GlobalProcManager() {
  static ProcMng* holder = new ProcMng();  // never destroyed; the front end stops its service
  return *holder;
}

}  // namespace qv::procmng
