// Software and process policy methods of the front end: the cached alarms,
// checks on request and the installed-software list.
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

}  // namespace qv::quorvane
