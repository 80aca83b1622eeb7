// quorvane-service: the privileged service. Run by launchd as a daemon, or
// with -service <action> to install and drive its own launchd daemon.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qv/clock.h"
#include "qv/config/config.h"
#include "qv/cron/cron.h"
#include "qv/device/device.h"
#include "qv/helper/base.h"
#include "qv/i18n/i18n.h"
#include "qv/ipc/node.h"
#include "qv/launchd/launchd.h"
#include "qv/process/manager.h"
#include "qv/net/api.h"
#include "qv/server/flags.h"
#include "qv/server/peer_owner.h"
#include "qv/server/service_body.h"
#include "qv/service/logger.h"
#include "qv/service/version.h"
#include "qv/system/network.h"
#include "qv/vpn/manager.h"
#include "qv/websocket/websocket.h"

namespace {

// The launchd label of the service.
constexpr const char* kLabel = "com.quorvane.service";

// The launchd facility's view of the service body.
class ServerBody : public qv::launchd::Interface {
 public:
  explicit ServerBody(qv::server::Server& s) : s_(s) {}
  qv::Error Start(qv::launchd::Service&) override { return s_.Start(); }
  qv::Error Stop(qv::launchd::Service&) override { return s_.Stop(); }

 private:
  qv::server::Server& s_;
};

qv::launchd::Config Description() {
  qv::launchd::Config c;
  c.name = kLabel;
  c.display_name = "QuorVane Service";
  c.description = "Service for QuorVane";
  c.working_directory = "/usr/local/quorvane";
  c.run_at_load = true;
  return c;
}

qv::server::ServiceDeps Deps() {
  qv::server::ServiceDeps d;
  d.config_user = [] { return qv::config::Share().UserConfig.Name; };
  d.config_rpc_key = [] { return qv::config::Share().RPCKey; };
  d.set_username = [](const std::string& u) { qv::config::SetUsername(u); };
  d.base_dir = qv::helper::GetCurrentPath();
  d.front_end.management_logout = [](const std::string& code) {
    return qv::net::Logout(qv::Context::Background(), code).err;
  };
  // Whole-service tests shorten the VPN timings through the environment.
  d.front_end.make_vpn_manager = [] {
    qv::vpn::ManagerOptions o;
    if (qv::Error e = qv::vpn::ManagerTimingsFromEnvironment(o.timings); !e.ok()) QVLOGLN("VPN timings:", e);
    return std::make_unique<qv::vpn::Manager>(o);
  };
  d.front_end.clear_cookies = [] { qv::net::ClearCookies(); };
  // The real clock, the documented timings and the service's own target.
  d.front_end.session.new_socket = [](const std::string& path) {
    return qv::websocket::NewClient(path, qv::websocket::Options{qv::RealClock(), {}, {}});
  };
  // Stops the scheduled jobs and the shared interval job runner.
  d.front_end.stop_jobs = [] { qv::cron::Stop(); };
  d.front_end.start_agent_manager = [] {
    qv::process::ManagerOptions opts{qv::RealClock()};  // documented timings, the service's folder and settings
    (void)qv::process::NewProcessManager(std::move(opts));
  };
  d.front_end.session.agent_company_info = [](const qv::config::CompanyInfo&) {
    if (auto* m = qv::process::GlobalManager()) m->UpdateCompanyInfoToNeedProcess();
  };
  d.front_end.session.agent_user_token = [](bool logout) {
    if (auto* m = qv::process::GlobalManager()) m->UpdateUserTokenToNeedProcess(logout);
  };
  // The hardware address of the default interface, for the setup answer;
  // empty when there is no default route.
  d.front_end.session.default_interface_mac = [] {
    auto mac = qv::system::GetDefaultInterfaceMac();
    if (!mac.ok()) QVLOGLN("GetDefaultInterfaceMac:", mac.error());
    return mac.ok() ? *mac : std::string();
  };
  // The device report's facts: hardware, login and network facts.
  d.front_end.session.device_facts = [] { return nlohmann::json(qv::device::GetInfo()); };
  d.front_end.save_config = [] {
    qv::Error e = qv::config::Save();
    if (!e.ok()) QVLOG("Save config error {}", e);
  };
  d.identity.peer_uid = [host = d.host, port = d.port](const std::string& peer) -> std::optional<uid_t> {
    auto uid = qv::server::LoopbackPeerOwner(peer, host, port);
    if (!uid.ok()) return std::nullopt;
    return *uid;
  };
  d.identity.user_name = qv::server::UserName;
  d.identity.console_user = qv::server::ConsoleUser;
  // A listener failure ends the process; launchd starts it again.
  d.fatal = [](int status) {
    std::fflush(nullptr);
    ::_exit(status);
  };
  return d;
}

void ServiceControl(qv::launchd::Service& svc, const std::string& action) {
  QVLOG("{}", qv::logger::JoinParts("execute QuorVane control : ", action));
  qv::Error e = svc.Control(action);
  if (!e.ok()) {
    QVLOG("Invalid QuorVane actions: {}", action);
    QVLOG("{}", qv::logger::JoinParts("Can't not execute QuorVane actions : ", e));
    return;
  }
  QVLOG("QuorVane service started ...");
}

}  // namespace

int main(int argc, char** argv) {
  qv::launchd::BlockRunSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = qv::server::ParseFlags(argv[0], args);
  if (parsed.exit_status != 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_status;
  }
  if (parsed.flags.getVersion) {
    std::fputs(qv::version::kVersion, stdout);
    return 0;
  }
  if (parsed.flags.getBuild) {
    std::fputs(qv::version::QuorVaneBuild, stdout);
    return 0;
  }

  qv::logger::InitLogger(qv::helper::LogDir(), "quorvane.log");
  QVLOGLN("Current Path:", qv::helper::GetCurrentPath());
  qv::ipc::SetLogger([](std::string_view line) { QVLOG("{}", line); });
  qv::i18n::LoadLanguage();
  qv::server::Server server(Deps());
  ServerBody body(server);
  auto svc = qv::launchd::Service::New(body, Description());
  if (!svc.ok()) {
    QVLOG("init service error {}", svc.error());
    return 0;
  }
  if (!parsed.flags.svcFlag.empty()) {
    ServiceControl(**svc, parsed.flags.svcFlag);
    return 0;
  }
  (void)(*svc)->Run();
  return 0;
}
