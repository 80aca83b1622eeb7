// Setup, session and notification methods of the front end.
#include "qv/config/config.h"
#include "qv/gojson.h"
#include "qv/i18n/i18n.h"
#include "qv/kvo/kvo.h"
#include "qv/net/api.h"
#include "qv/notification/notification.h"
#include "qv/quorvane/quorvane.h"
#include "qv/service/logger.h"
#include "qv/service/version.h"
#include "qv/system/system.h"

namespace qv::quorvane {

namespace {

constexpr int kCodeNetwork = -1001;
constexpr int kCodeEncode = -2001;
constexpr int kSecurityTriggerStatus = 4;  // published by getServiceStatus
constexpr int kSecurityTriggerLogin = 8;   // published after login's trigger refresh

nlohmann::json SystemFacts() {
  const system::Info& i = system::GetInfo();
  return {{"brand", i.Brand}, {"model", i.Model}, {"os", i.OS}, {"version", i.Version}, {"host_name", i.HostName}, {"soc", i.SoC}};
}

}  // namespace

grpc::Status QuorVane::GetSetupInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::SetupResponse* reply) {
  net::SettingResult s = net::GetSetting(stop_);
  if (!s.err.ok()) {
    if (s.resp) {
      reply->set_code(s.resp->Code);
      reply->set_message(s.resp->Message);
    } else {
      reply->set_code(kCodeNetwork);
      reply->set_message(i18n::Value("request.network.error"));
    }
    return grpc::Status::OK;
  }
  std::string setting;
  try {
    setting = s.data ? GoJson(*s.data) : "null";
  } catch (const std::exception&) {
    reply->set_code(kCodeEncode);
    reply->set_message(i18n::Value("request.network.error"));
    return grpc::Status::OK;
  }
  go("device-report", [this] { SendDeviceInfo(false); });
  startManagement();
  go("ws-start", [this] { startWebSocket(); });
  const system::Info& info = system::GetInfo();
  reply->set_code(0);
  auto* data = reply->mutable_data();
  data->set_setting(setting);
  data->set_deviceid(config::Share().DeviceId);
  data->mutable_app()->set_version(version::kVersion);
  data->mutable_app()->set_build(version::QuorVaneBuild);
  auto* sys = data->mutable_sys();
  sys->set_version(info.Version);
  sys->set_hostname(info.HostName);
  sys->set_brand(info.Brand);
  sys->set_model(info.Model);
  sys->set_mac(hooks_.session.default_interface_mac ? hooks_.session.default_interface_mac() : "");
  return grpc::Status::OK;
}

void QuorVane::SendDeviceInfo(bool new_login) {
  std::lock_guard lock(report_mu_);
  nlohmann::json facts = hooks_.session.device_facts ? hooks_.session.device_facts() : SystemFacts();
  (void)net::SendDeviceInfo(stop_, facts, new_login);  // the report's outcome is not the caller's concern
}

grpc::Status QuorVane::SetLanguage(grpc::ServerContext*, const ::server::LanguageRequest& req, ::server::CodeResponse* reply) {
  QVLOGLN("Set language:", req.lang());
  reply->set_code(0);
  if (req.lang() == config::Share().UserConfig.Lang) return grpc::Status::OK;
  config::SetLanguage(req.lang());
  i18n::SelectLanguage(req.lang());
  return grpc::Status::OK;
}

grpc::Status QuorVane::SetDomain(grpc::ServerContext*, const ::server::SetDomainRequest& req, ::server::CodeResponse* reply) {
  config::SetDomain(req.domain());
  QVLOGLN("Set domain:", req.domain());
  reply->set_code(0);
  return grpc::Status::OK;
}

grpc::Status QuorVane::SetCompanyInfo(grpc::ServerContext*, const ::server::CompanyInfoRequest& req, ::server::CodeResponse* reply) {
  config::CompanyInfo c{req.code(), req.name(), req.enableselfsigned(), req.selfsignedcert(), req.enablepublickey(), req.publickey()};
  config::SetCompanyInfo(req.domain(), c.Code, c.Name, c.EnableSelfSigned, c.SelfSignedCert, c.EnablePublicKey, c.PublicKey);
  QVLOG("Set company info: {} {{Code:{} Name:{} EnableSelfSigned:{} EnablePublicKey:{}}}", req.domain(), c.Code, c.Name,
        c.EnableSelfSigned, c.EnablePublicKey);
  if (hooks_.session.agent_company_info) hooks_.session.agent_company_info(c);
  go("security-trigger", [this] { updateSecurityTrigger(); });
  reply->set_code(0);
  return grpc::Status::OK;
}

std::vector<net::JarCookie> ClientCookies(const ::server::SetCookiesRequest& req) {
  std::vector<net::JarCookie> cookies;
  for (const auto& c : req.cookies()) {
    if (c.name() == "csrf-token" || c.name() == "session") continue;
    cookies.push_back({c.name(), c.value(), c.path(), c.domain(),
                       std::chrono::system_clock::from_time_t(static_cast<time_t>(c.expires())), c.maxage(), c.secure(),
                       c.httponly(), c.samesite()});
  }
  return cookies;
}

grpc::Status QuorVane::SetCookies(grpc::ServerContext*, const ::server::SetCookiesRequest& req, ::server::CodeResponse* reply) {
  reply->set_code(0);
  if (req.cookies_size() == 0) return grpc::Status::OK;
  std::vector<net::JarCookie> cookies = ClientCookies(req);
  std::string names;
  for (const net::JarCookie& c : cookies) names += (names.empty() ? "" : " ") + c.name;
  QVLOG("Set Cookie: [{}]", names);
  net::SetCookies(cookies);
  return grpc::Status::OK;
}

grpc::Status QuorVane::ClientClose(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::CodeResponse* reply) {
  QVLOG("ClientClose");
  closeVpn();
  if (hooks_.save_config) hooks_.save_config();
  reply->set_code(0);
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetServiceStatus(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::CodeResponse* reply) {
  QVLOGLN("GetServiceStatus:", 0);
  (void)kvo::Publish(kvo::kSecurityCheckTrigger, kSecurityTriggerStatus);  // without subscribers the value is lost
  reply->set_code(0);
  return grpc::Status::OK;
}

grpc::Status QuorVane::Login(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::CodeResponse* reply) {
  // A logout stopped the signed-in user's services; they run again before
  // the reply, so the software and process methods work right after it.
  startManagement();
  go("ws-start", [this] { startWebSocket(); });
  go("login-report", [this] { SendDeviceInfo(true); });
  go("client-config", [this] { UpdateClientConfig(); });
  go("wifi-report", [this] { reportWifiIP(5); });
  go("login-trigger", [this] {
    updateSecurityTrigger();
    (void)kvo::Publish(kvo::kSecurityCheckTrigger, kSecurityTriggerLogin);  // without subscribers the value is lost
  });
  reply->set_code(0);
  return grpc::Status::OK;
}

grpc::Status QuorVane::Http(grpc::ServerContext*, const ::server::HttpRequest& req, ::server::HttpResponse* reply) {
  net::RelayResult r = net::Http(stop_, req.method(), req.url(), req.data());
  if (!r.err.ok()) {
    reply->set_code(kCodeNetwork);
    reply->set_message(r.err.Text());
    return grpc::Status::OK;
  }
  if (r.resp->status == 200) {
    reply->set_code(0);
  } else {
    reply->set_code(static_cast<int32_t>(r.resp->status));
    reply->set_message(r.resp->status_text);
  }
  reply->set_data(r.resp->body);
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetNotification(grpc::ServerContext*, const ::server::GetNotificationRequest& req,
                                       ::server::NotificationResponse* reply) {
  auto payload = notification::Share().Get(req.uuid());
  if (!payload) {
    reply->set_code(-1);
    return grpc::Status::OK;
  }
  // The id only: a notice's payload is not for the log.
  QVLOGLN("GetNotification", req.uuid());
  reply->set_code(0);
  reply->mutable_data()->set_payload(*payload);
  return grpc::Status::OK;
}

}  // namespace qv::quorvane
