// Security baseline methods: the cached items, a new check, a repair, and
// which security modules are switched on.
#include "qv/i18n/i18n.h"
#include "qv/quorvane/quorvane.h"
#include "qv/service/logger.h"
#include "qv/vpn/manager.h"

namespace qv::quorvane {

void QuorVane::securityReply(::server::SecurityResponse* reply) {
  // The Wi-Fi item means nothing while the tunnel carries the traffic; it
  // stays cached and shows again after a disconnect.
  const bool tunnel_up = vpnManager().Read().Status == vpn::kConnected;
  MutexLock lock(security_.mutex);
  for (const auto& item : security_.list) {
    if (tunnel_up && item.Name == "wifi") continue;
    auto* info = reply->add_data();
    info->set_type(item.Name);
    info->set_title(item.Title);
    info->set_level(static_cast<::server::RiskLevel>(item.Level));
    info->set_message(item.Message);
    info->set_link(item.Link);
    info->set_repairable(item.Repairable);
    info->set_need_manual(item.NeedManual);
  }
  reply->set_code(0);
}

grpc::Status QuorVane::GetSecurityInfo(grpc::ServerContext*, const ::server::EmptyRequest&,
                                       ::server::SecurityResponse* reply) {
  securityReply(reply);
  return grpc::Status::OK;
}

void QuorVane::RefreshBaseline() {
  std::vector<security::CheckItem> items = baseline_->CheckRisk();
  {
    MutexLock lock(security_.mutex);
    security_.list = std::move(items);
  }
  QVLOG("Refresh SecurityRisk");
}

grpc::Status QuorVane::CheckSecurityInfo(grpc::ServerContext*, const ::server::EmptyRequest&,
                                         ::server::SecurityResponse* reply) {
  RefreshBaseline();
  securityReply(reply);
  return grpc::Status::OK;
}

grpc::Status QuorVane::FixSecurityRisk(grpc::ServerContext*, const ::server::SecurityFixRequest& req,
                                       ::server::CodeResponse* reply) {
  const std::string& key = req.type();
  security::FixResult fixed = baseline_->FixRisk(key);
  if (!fixed.error.ok()) {
    QVLOG("{} fix error: {}\n", key, fixed.error);
    return grpc::Status(grpc::StatusCode::UNKNOWN, fixed.error.Text());
  }
  reply->set_code(0);
  if (fixed.item) {
    std::vector<security::CheckItem> cached;
    {
      MutexLock lock(security_.mutex);
      for (auto& item : security_.list) {
        if (item.Name == key) {
          item = *fixed.item;
          break;
        }
      }
      cached = security_.list;
    }
    // Judged by the item the repair returned, cached or not: still at risk
    // is a failed repair.
    if (fixed.item->Level != 0) {
      reply->set_code(-6001);
      reply->set_message(i18n::Value("security.fix.error"));
    }
    baseline_->ReportRisk(cached);
  } else {
    reply->set_code(-6002);
    reply->set_message(i18n::Value("security.item.notexist"));
  }
  QVLOGLN("Fix SecurityRisk: ", key);
  return grpc::Status::OK;
}

void QuorVane::SetActiveModules(int modules) {
  MutexLock lock(security_.activeModulesLock);
  security_.activeModules = modules;
}

int QuorVane::ActiveModules() {
  MutexLock lock(security_.activeModulesLock);
  return security_.activeModules;
}

grpc::Status QuorVane::GetSecurityModuleInfo(grpc::ServerContext*, const ::server::EmptyRequest&,
                                             ::server::SecurityModuleResponse* reply) {
  const int modules = ActiveModules();
  bool baseline_on = false;
  if (modules & 2) {
    for (const auto& entry : baseline_->Config()) baseline_on = baseline_on || entry.Enable;
  }
  auto* data = reply->mutable_data();
  data->set_enablesecurity(baseline_on);
  data->set_enablesoftware((modules & 4) != 0);
  data->set_enableprocess((modules & 8) != 0);
  reply->set_code(0);
  return grpc::Status::OK;
}

}  // namespace qv::quorvane
