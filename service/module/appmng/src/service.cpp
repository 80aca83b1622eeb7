#include "qv/appmng/appmng.h"
#include "qv/bundle/bundle.h"
#include "qv/config/config.h"
#include "qv/service/logger.h"

namespace qv::appmng {
namespace {

// The cached configuration; none when absent or not decodable.
std::optional<AppInfoConfig> CachedAppInfoConfig() {
  auto cached = config::GetCache(kConfigCache);
  if (!cached) return std::nullopt;
  auto cfg = DecodeAppInfoConfig(*cached);
  if (!cfg.ok()) return std::nullopt;
  return *cfg;
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(Options opts) {
  if (!opts.api) return Error("api client cannot be nil");
  return std::shared_ptr<Service>(new Service(std::move(opts)));
}

Service::Service(Options opts) : opts_(std::move(opts)), interval_(opts_.interval) {
  if (!opts_.locate) opts_.locate = bundle::LocateApplication;
}

Service::~Service() {
  Stop();
  reports_.Close();
}

cron::Manager& Service::Jobs() const { return opts_.jobs ? *opts_.jobs : cron::Shared(); }

void Service::WithInterval(std::chrono::nanoseconds d) {
  MutexLock lock(interval_mu_);
  interval_ = d;
}

Context Service::ServiceContext() const {
  MutexLock lock(ctx_mu_);
  if (srv_ctx_) return *srv_ctx_;
  // A stopped service runs nothing: its context is already cancelled.
  Context done = Context::Background().Child();
  done.Cancel();
  return done;
}

void Service::Start(const Context& parent) {
  uint32_t stopped = 0;
  if (!running_.compare_exchange_strong(stopped, 1)) return;
  QVLOGLN("Appmng Service Start");
  {
    MutexLock lock(ctx_mu_);
    srv_ctx_ = parent.Child();
  }
  job_thread_.emplace("appmng-jobs", [this] { jobTask(); });
}

void Service::Stop() {
  if (running_.load() != 1) return;
  {
    MutexLock lock(ctx_mu_);
    if (srv_ctx_) srv_ctx_->Cancel();
  }
  if (job_thread_) {
    job_thread_->Join();
    job_thread_.reset();
  }
  // A run the runner already started (a refresh, a report) ends before Stop
  // returns; the shared runner would otherwise let it outlive the service's
  // owner.
  gate_.Close();
  reports_.Wait();
  MutexLock lock(ctx_mu_);
  srv_ctx_.reset();
}

cron::JobFunc Service::Job(void (Service::*body)()) {
  return gate_.Wrap([weak = weak_from_this(), body] {
    if (auto self = weak.lock()) ((*self).*body)();
  });
}

void Service::jobTask() {
  {
    MutexLock lock(interval_mu_);
    if (interval_ < std::chrono::nanoseconds(1)) interval_ = std::chrono::hours(1);
  }
  cron::Manager& jobs = Jobs();
  const cron::JobId refresh = jobs.ScheduleJob(opts_.config_refresh, Job(&Service::refreshAppInfoConfig));
  const cron::JobId cleanup = jobs.ScheduleJob(opts_.task_cleanup, Job(&Service::cleanExpiredInstallTask));
  QVLOG("Create jobs: [{} {}]", refresh, cleanup);
  ServiceContext().Wait();
  QVLOGLN("Appmng Service Stop");
  for (cron::JobId id : {refresh, cleanup}) {
    if (jobs.CancelJob(id)) QVLOG("Stop job-{}", id);
  }
  stopReportJob();
  uint32_t was = 1;
  running_.compare_exchange_strong(was, 0);
}

void Service::refreshAppInfoConfig() {
  const auto cached = CachedAppInfoConfig();
  auto cfg = opts_.api->FetchAppInfoConfig(ServiceContext());
  if (cfg.ok()) {
    QVLOGLN("Software config:", cfg->Enable);
    cfg->Enable ? startReportJob() : stopReportJob();
    return;
  }
  QVLOG("Fetch software config failed: {}", cfg.error());
  // Without any configuration the report runs; a cached one stays in force.
  if (!cached) startReportJob();
}

cron::JobId Service::ReportJob() const {
  MutexLock lock(report_job_mu_);
  return report_job_;
}

void Service::startReportJob() {
  std::chrono::nanoseconds every;
  {
    MutexLock lock(interval_mu_);
    every = interval_;
  }
  MutexLock lock(report_job_mu_);
  // A refresh that outlived Stop schedules nothing. Checked under the lock:
  // Stop cancels first and then takes it to stop the job.
  if (report_job_ != 0 || ServiceContext().Cancelled()) return;
  report_job_ = Jobs().ScheduleJob(every, Job(&Service::doReport));
  QVLOG("Create job-{}: Software Report Start", report_job_);
}

void Service::stopReportJob() {
  MutexLock lock(report_job_mu_);
  if (report_job_ == 0) return;
  // The id is forgotten whether or not the runner still knows it: a runner
  // that was stopped and started again has no such job any more, and a kept
  // id would keep the report from ever being scheduled again.
  if (Jobs().CancelJob(report_job_)) QVLOG("Stop job-{}: Software Report Stop", report_job_);
  report_job_ = 0;
}

Options DefaultOptions() {
  Options o;
  o.api = NewRemoteAPIClient();
  o.agent = AgentProbeFromSettings();
  return o;
}

namespace {

AppMng::Factory OrDefault(AppMng::Factory make) {
  if (make) return make;
  return [] { return Service::New(DefaultOptions()); };
}

}  // namespace

AppMng::AppMng(Factory make) : make_(OrDefault(std::move(make))) {}

void AppMng::SetFactory(Factory make) {
  MutexLock lock(mu_);
  make_ = OrDefault(std::move(make));
}

void AppMng::SetPushHandler(websocket::MsgCallback handler) {
  MutexLock lock(mu_);
  push_ = std::move(handler);
}

websocket::MsgCallback AppMng::PushHandler() {
  MutexLock lock(mu_);
  return push_;
}

void AppMng::RegisterSoftwarePushHandler(websocket::SocketIF& channel) {
  channel.RegisterCallback("software_push", [this](const std::string& data) {
    websocket::MsgCallback handler = PushHandler();  // an install takes minutes: never under the lock
    if (!handler) return Error("install app failed: app manager service is nil");
    return handler(data);
  });
}

void AppMng::StartService() {
  MutexLock lock(mu_);
  if (service_ && service_->IsRunning()) return;
  if (service_) service_->Stop();
  auto made = make_();
  if (!made.ok()) {
    QVLOGLN("create service err:", made.error());
    return;
  }
  service_ = std::move(*made);
  service_->Start(Context::Background());
}

std::shared_ptr<Service> AppMng::GetService() {
  MutexLock lock(mu_);
  return service_;
}

void AppMng::StopService() {
  MutexLock lock(mu_);
  if (!service_) return;
  service_->Stop();
  service_.reset();
}

std::optional<AppAlarmData> AppMng::CheckSoftwareRisk() {
  MutexLock lock(mu_);
  if (!service_) return std::nullopt;
  return service_->DoCheck();
}

AppMng& GlobalAppManager() {
  // Never destroyed: the service is stopped by the front end, and nothing
  // may run against the job runner while the process exits.
  static AppMng* holder = new AppMng();
  return *holder;
}

void Service::cleanExpiredInstallTask() {
  if (opts_.clean_install_tasks) opts_.clean_install_tasks();
}

}  // namespace qv::appmng
