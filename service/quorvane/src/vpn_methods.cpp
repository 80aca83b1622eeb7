// The VPN methods: the node lists with their automatic items, connect,
// status, mode change and disconnect, all through the one VPN manager. The
// four that change the manager hold the VPN lock for their whole call;
// getVpnStatus reads without it.
#include <chrono>

#include "qv/helper/convert.h"
#include "qv/i18n/i18n.h"
#include "qv/kvo/kvo.h"
#include "qv/quorvane/quorvane.h"
#include "qv/service/logger.h"
#include "qv/vpn/manager.h"

namespace qv::quorvane {
namespace {

constexpr int kSecurityTriggerVpnConnect = 2;
constexpr int kSecurityTriggerVpnList = 32;
constexpr int kCodeNetwork = -1001;
constexpr int kCodeConnect = -3002;

int DelayMs(const vpn::Item& it) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(it.TimeDelay).count());
}

void FillItem(::server::VpnItemInfo* out, const vpn::Item& it) {
  out->set_id(it.Id);
  out->set_name(it.Name);
  out->set_displayname(it.DisplayName);
  out->set_icon(it.Icon);
  out->set_mode(it.Mode);
  out->set_delay(DelayMs(it));
}

void AddAuto(google::protobuf::RepeatedPtrField<::server::VpnItemInfo>* list, const vpn::Item& fastest, int mode) {
  ::server::VpnItemInfo a;
  a.set_id(-1);
  a.set_name("AUTO");
  a.set_displayname(i18n::Value("vpn.auto.name"));
  a.set_delay(DelayMs(fastest));
  a.set_mode(mode);
  list->Add(std::move(a));
  // The automatic item leads the list.
  for (int i = list->size() - 1; i > 0; i--) list->SwapElements(i, i - 1);
}

nlohmann::json NodesJson(const std::vector<vpn::Item>& nodes) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& n : nodes)
    out.push_back({{"id", n.Id}, {"name", n.Name}, {"ip", n.Ip}, {"mode", n.Mode}, {"time_delay", n.TimeDelay.count()}});
  return out;
}

}  // namespace

vpn::Manager& QuorVane::vpnManager() {
  std::call_once(vpn_made_, [this] {
    vpn_ = hooks_.make_vpn_manager ? hooks_.make_vpn_manager() : std::make_unique<vpn::Manager>();
  });
  return *vpn_;
}

grpc::Status QuorVane::GetVpnList(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::VpnListResponse* reply) {
  std::lock_guard lock(vpn_mu_);
  (void)kvo::Publish(kvo::kSecurityCheckTrigger, kSecurityTriggerVpnList);  // without subscribers the value is lost
  QVLOGLN("QuorVane.GetVpnList .....start");
  vpn::Manager& m = vpnManager();
  net::Reply r = m.GetVpnList(false);
  if (r.resp) {
    reply->set_code(r.resp->Code);
    reply->set_message(r.resp->Message);
  } else {
    reply->set_code(kCodeNetwork);
    reply->set_message(i18n::Value("request.network.error"));
  }
  auto nodes = m.Read().AllNodes;
  if (!nodes.empty()) {
    for (auto& n : nodes) {
      if (n.Mode == 0 || n.Mode == 1) FillItem(reply->add_splitlist(), n);
      if (n.Mode == 0 || n.Mode == 2) FillItem(reply->add_fulllist(), n);
    }
    auto sorted = m.SortList();
    QVLOGLN("VPN auto list:", NodesJson(sorted).dump());
    auto [split, full] = vpn::ClassifyList(sorted);
    if (!split.empty()) AddAuto(reply->mutable_splitlist(), split.front(), 1);
    if (!full.empty()) AddAuto(reply->mutable_fulllist(), full.front(), 2);
  }
  QVLOGLN("QuorVane.GetVpnList .....over");
  return grpc::Status::OK;
}

grpc::Status QuorVane::ConnectVpn(grpc::ServerContext*, const ::server::ConnectVpnRequest& req, ::server::CodeResponse* reply) {
  std::lock_guard lock(vpn_mu_);
  (void)kvo::Publish(kvo::kSecurityCheckTrigger, kSecurityTriggerVpnConnect);  // without subscribers the value is lost
  QVLOGLN("QuorVane.ConnectVpn .....start");
  vpn::Manager& m = vpnManager();
  if (m.Read().Status != vpn::kDisconnected) m.Close();
  QVLOGLN("QuorVane.ConnectVpn mode", static_cast<int>(req.mode()));
  if (m.Read().AllNodes.empty()) {
    QVLOGLN("QuorVane.ConnectVpn vpn list empty");
    net::Reply list = m.GetVpnList(true);
    if (!list.ok()) {
      reply->set_code(kCodeNetwork);
      reply->set_message(list.err.Text());
      QVLOGLN("QuorVane.ConnectVpn .....over");
      return grpc::Status::OK;
    }
    QVLOGLN("QuorVane.ConnectVpn get vpn list finished");
  }
  m.SetMode(static_cast<int>(req.mode()));
  net::Reply r = m.Connect(req.server(), req.otp(), req.zone());
  {
    std::lock_guard elock(vpn_error_mu_);
    vpn_error_ = r.err.ok() ? "" : r.err.Text();
  }
  if (r.resp) {
    reply->set_code(r.resp->Code);
    reply->set_message(r.resp->Message);
  } else if (!r.err.ok()) {
    reply->set_code(kCodeConnect);
    reply->set_message(i18n::Value("vpn.connect.error", {r.err.Text()}));
  } else {
    reply->set_code(0);
  }
  QVLOGLN("QuorVane.ConnectVpn .....over");
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetVpnStatus(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::VpnStatusResponse* reply) {
  vpn::Manager& m = vpnManager();
  auto v = m.Read();
  auto* d = reply->mutable_data();
  d->set_status(static_cast<::server::VpnStatus>(v.Status));
  d->set_mode(static_cast<::server::VpnMode>(v.Mode));
  d->set_upspeed(helper::BytesSpeedToString(v.Stats.UpSpeed));
  d->set_downspeed(helper::BytesSpeedToString(v.Stats.DownSpeed));
  std::string pending = m.TakeError();
  if (!pending.empty()) {
    reply->set_code(-1);
    reply->set_message(pending);
  } else {
    reply->set_code(0);
  }
  return grpc::Status::OK;
}

grpc::Status QuorVane::ChangeVpnMode(grpc::ServerContext*, const ::server::ChangeVpnModeRequest& req, ::server::CodeResponse* reply) {
  std::lock_guard lock(vpn_mu_);
  vpnManager().ChangeMode(static_cast<int>(req.mode()));
  reply->set_code(0);
  QVLOGLN("QuorVane.ChangeVpnMode .....over");
  return grpc::Status::OK;
}

grpc::Status QuorVane::DisconnectVpn(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::CodeResponse* reply) {
  std::lock_guard lock(vpn_mu_);
  vpnManager().Close();
  reply->set_code(0);
  QVLOGLN("QuorVane.DisconnectVpn .....over");
  return grpc::Status::OK;
}

}  // namespace qv::quorvane
