// Software methods of the front end: the software and process policy
// methods (cached alarms, checks on request, the installed-software list)
// and the user-started installs.
#include <chrono>

#include "qv/appmng/appmng.h"
#include "qv/gojson.h"
#include "qv/i18n/i18n.h"
#include "qv/procmng/procmng.h"
#include "qv/quorvane/quorvane.h"
#include "qv/service/logger.h"

namespace qv::quorvane {
namespace {

constexpr int kCodeSoftwareService = -7001;
constexpr int kCodeSoftwareCheck = -7002;
constexpr int kCodeProcessService = -8001;
constexpr int kCodeProcessCheck = -8002;

void FillSoftware(const appmng::AppAlarmData* alarms, ::server::SoftwareAlarmResponse* reply) {
  auto* data = reply->mutable_data();
  if (alarms) {
    for (const auto& a : alarms->SoftwareList) {
      auto* info = a.ShouldInstall ? data->add_required_list() : data->add_forbidden_list();
      info->set_software_name(a.SoftwareName);
      info->set_software_id(a.SoftwareID);
      info->set_version(a.Version);
      info->set_publisher(a.Publisher);
      info->set_level(static_cast<::server::RiskLevel>(a.Level));
    }
  }
  reply->set_code(0);
  QVLOG("SoftwareRisk: {}", data->ShortDebugString());
}

void FillProcess(const std::vector<procmng::ProcessData>& alarms, ::server::ProcessAlarmResponse* reply) {
  auto* data = reply->mutable_data();
  for (const auto& a : alarms) {
    auto* info = a.ShouldInstall ? data->add_required_list() : data->add_forbidden_list();
    info->set_process_name(a.Name);
    info->set_sign(a.Signature);
    info->set_level(static_cast<::server::RiskLevel>(a.Level));
    info->set_path(a.Path);
  }
  reply->set_code(0);
  QVLOG("ProcessRisk: {}", data->ShortDebugString());
}

}  // namespace

grpc::Status QuorVane::GetSoftwareRisk(grpc::ServerContext*, const ::server::EmptyRequest&,
                                       ::server::SoftwareAlarmResponse* reply) {
  auto service = appmng::GlobalAppManager().GetService();
  if (!service) {
    reply->set_code(kCodeSoftwareService);
    reply->set_message(i18n::Value("appmng.service.error"));
    return grpc::Status::OK;
  }
  auto cache = service->GetAlarmInfoCache();
  FillSoftware(cache.Data ? &*cache.Data : nullptr, reply);
  return grpc::Status::OK;
}

grpc::Status QuorVane::CheckSoftwareRisk(grpc::ServerContext*, const ::server::EmptyRequest&,
                                         ::server::SoftwareAlarmResponse* reply) {
  auto result = appmng::GlobalAppManager().CheckSoftwareRisk();
  if (!result) {
    reply->set_code(kCodeSoftwareCheck);
    reply->set_message("check software risk failed");
    return grpc::Status::OK;
  }
  FillSoftware(&*result, reply);
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetProcessRisk(grpc::ServerContext*, const ::server::EmptyRequest&,
                                      ::server::ProcessAlarmResponse* reply) {
  auto service = procmng::GlobalProcManager().GetService();
  if (!service) {
    reply->set_code(kCodeProcessService);
    reply->set_message(procmng::ErrNotRunning().Text());
    return grpc::Status::OK;
  }
  FillProcess(service->GetAlarmInfoCache(), reply);
  return grpc::Status::OK;
}

grpc::Status QuorVane::CheckProcessRisk(grpc::ServerContext*, const ::server::EmptyRequest&,
                                        ::server::ProcessAlarmResponse* reply) {
  auto result = procmng::GlobalProcManager().CheckProcessRisk();
  if (!result) {
    reply->set_code(kCodeProcessCheck);
    reply->set_message("check process risk failed");
    return grpc::Status::OK;
  }
  FillProcess(*result, reply);
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetInstalledSoftwareInfo(grpc::ServerContext*, const ::server::EmptyRequest&,
                                                ::server::InstalledSoftwareResponse* reply) {
  auto service = appmng::GlobalAppManager().GetService();
  if (!service) {
    reply->set_code(kCodeSoftwareService);
    reply->set_message(i18n::Value("appmng.service.error"));
    return grpc::Status::OK;
  }
  for (const auto& s : service->GetAllInstalledSoftware()) {
    auto* item = reply->add_data();
    item->set_name(s.Name);
    item->set_publisher(s.Publisher);
    item->set_bundleid(s.BundleID);
    item->set_version(s.Version);
    item->set_installtime(s.InstalledAt);
    item->set_path(s.Path);
  }
  reply->set_code(0);
  return grpc::Status::OK;
}

// --- User-started installs: installSoftware and getInstallTaskInfo. ---

namespace {

appmng::InstallCmd Cmd(const ::server::InstallCmd& c) { return {c.arg(), c.index()}; }

grpc::Status Fail(const std::string& text) { return grpc::Status(grpc::StatusCode::UNKNOWN, text); }

}  // namespace

grpc::Status QuorVane::InstallSoftware(grpc::ServerContext*, const ::server::InstallSoftwareRequest& req,
                                       ::server::CodeResponse* reply) {
  if (req.packagekey().empty() || req.packagepath().empty()) {
    reply->set_code(-7003);
    reply->set_message("Invalid request");
    return grpc::Status::OK;
  }
  auto installs = hooks_.installs.installs ? hooks_.installs.installs() : nullptr;
  if (!installs) {
    reply->set_code(-7001);
    reply->set_message(i18n::Value("appmng.service.error"));
    return grpc::Status::OK;
  }
  appmng::InstallAppParams params{req.bundleid(), req.publisher(), req.softwarename(), req.version(), {}, {},
                                  req.installdir()};
  if (req.has_silentinstallarg()) params.SilentInstallArg = Cmd(req.silentinstallarg());
  if (req.has_installdirarg()) params.InstallDirArg = Cmd(req.installdirarg());
  QVLOG("InstallSoftware key: {}, path: {}, params: bundle={} name={} version={}\n", req.packagekey(),
        req.packagepath(), params.BundleID, params.SoftwareName, params.Version);
  if (Error e = installs->DoInstall(req.packagepath(), req.packagekey(), params); !e.ok()) {
    QVLOG("install failed, key: {}, path: {}, err: {}\n", req.packagekey(), req.packagepath(), e.Text());
    reply->set_code(-7004);
    reply->set_message("Install error");
    return grpc::Status::OK;
  }
  reply->set_code(0);
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetInstallTaskInfo(const ::server::GetInstallTaskInfoRequest& req,
                                          StreamHandle<::server::InstallTaskInfoResponse>* stream) {
  const std::string key = req.packagekey();
  if (key.empty()) return Fail("Invalid request");
  appmng::CheckInstallParam param{req.bundleid(), req.publisher(), req.softwarename(), req.version(),
                                  req.enableinstallcheck()};
  QVLOG("GetInstallTaskInfo start, key: {}, params: bundle={} check={}\n", key, param.BundleID,
        param.EnableInstallCheck);
  const InstallHooks& h = hooks_.installs;
  Clock& clock = *h.clock;
  const Clock::MonoTime deadline = clock.Mono() + h.status_timeout;
  // However the stream ends, the task is forgotten.
  struct Forget {
    const InstallHooks& h;
    const std::string& key;
    ~Forget() {
      if (auto i = h.installs ? h.installs() : nullptr) i->user().DeleteInstallTask(key);
    }
  } forget{h, key};
  for (;;) {
    auto installs = h.installs ? h.installs() : nullptr;
    if (!installs) return Fail(i18n::Value("appmng.service.error"));
    auto status = installs->user().GetInstallTaskInfo(key, param);
    if (!status.ok()) {
      QVLOG("GetInstallTaskInfo err: {}\n", status.error().Text());
      return Fail(status.error().Text());
    }
    ::server::InstallTaskInfoResponse out;
    out.set_status(static_cast<::server::InstallStatus>(*status));
    (void)stream->Send(out);  // a client that went away is seen below
    if (*status != appmng::kInstalling) {
      QVLOG("GetInstallTaskInfo finish, key: {}, status: {}\n", key, *status);
      return grpc::Status::OK;
    }
    // Wait for the next poll, the time limit or the client's going, in short
    // steps so that a client that went away is noticed.
    const Clock::MonoTime next = clock.Mono() + h.status_poll;
    while (clock.Mono() < next) {
      if (clock.Mono() >= deadline) return Fail("install timeout");
      if (stream->Context()->IsCancelled() || stop_.Cancelled()) return grpc::Status::OK;
      auto step = std::min<Clock::MonoTime::duration>(std::chrono::milliseconds(100), next - clock.Mono());
      if (clock.Sleep(step, stop_)) return grpc::Status::OK;
    }
    if (clock.Mono() >= deadline) return Fail("install timeout");
  }
}

// --- End of the user-started installs. ---

}  // namespace qv::quorvane
