// quorvane-service: the privileged service. Run by launchd as a daemon, or
// with -service <action> to install and drive its own launchd daemon.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qv/appmng/appmng.h"
#include "qv/appmng/installs.h"
#include "qv/clock.h"
#include "qv/env.h"
#include "qv/file.h"
#include "qv/mutex.h"
#include "qv/paths.h"
#include "qv/config/config.h"
#include "qv/cron/cron.h"
#include "qv/device/device.h"
#include "qv/helper/base.h"
#include "qv/i18n/i18n.h"
#include "qv/ipc/node.h"
#include "qv/launchd/launchd.h"
#include "qv/process/manager.h"
#include "qv/procmng/procmng.h"
#include "qv/net/api.h"
#include "qv/net/probe.h"
#include "qv/quorvane/wifi_ip_report.h"
#include "qv/wifi/hidden_password.h"
#include "qv/server/flags.h"
#include "qv/peerowner/peer_owner.h"
#include "qv/server/service_body.h"
#include "qv/service/logger.h"
#include "qv/service/version.h"
#include "qv/system/system.h"
#include "qv/system/network.h"
#include "qv/vpn/manager.h"
#include "qv/websocket/websocket.h"
#include "qv/wifi/facts.h"
#include "qv/wlan/state_backend.h"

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

// A duration in milliseconds from the environment (whole-service tests
// shorten the install timings this way); the default when unset or bad.
std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds fallback) {
  auto ms = qv::EnvNumber(name);
  return ms ? std::chrono::milliseconds(*ms) : fallback;
}

// The folder for the service's own temporary files (TMPDIR, else /tmp).
std::string TempBase() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Whether an application with this bundle identifier is installed, as the
// running software service finds it ("check install failed" when not).
qv::Error AppInstalled(const std::string& id) {
  auto service = qv::appmng::GlobalAppManager().GetService();
  if (!service) return qv::appmng::ErrCheckInstalled();
  auto path = service->checkAppInstalled(id);
  return path.ok() ? qv::Error() : path.error();
}

// The install side of software management while it runs: made by
// start_management, dropped by stop_management.
class SoftwareInstalls {
 public:
  void Start() {
    qv::MutexLock lock(mu_);
    if (current_) return;
    current_ = std::make_shared<qv::appmng::Installs>(PushOptions(), UserOptions());
    current_->Start(qv::Context::Background());
  }
  void Stop() {
    std::shared_ptr<qv::appmng::Installs> gone;
    {
      qv::MutexLock lock(mu_);
      gone.swap(current_);
    }
    if (gone) gone->Stop();
  }
  // The software service's clean-up job: the running install side's expired
  // task records go; without one there is nothing to clean.
  void CleanExpiredTasks() {
    if (auto installs = Get()) installs->user().CleanExpiredInstallTask();
  }
  std::shared_ptr<qv::appmng::Installs> Get() {
    qv::MutexLock lock(mu_);
    return current_;
  }

 private:
  static qv::appmng::PushOptions PushOptions() {
    qv::appmng::PushOptions o;
    o.download_dir = TempBase() + "/quorvane-push";
    o.device_id = [] { return qv::config::Share().DeviceId; };
    o.company = [] { return qv::config::Share().Company; };
    o.report = [](const qv::appmng::InstallationResultData& r) {
      auto reply = qv::net::Post(qv::Context::Background(), qv::net::CreateQuorVaneHttpClient(),
                                 "/api/v1/cfg/software/push_reply", qv::appmng::ToJSON(r));
      if (reply.ok()) return qv::Error();
      return qv::Error(reply.err.Text() + ": failed to report installation result");
    };
    o.check_installed = AppInstalled;
    o.soc = [] { return qv::system::GetInfo().SoC; };
    // Test setting: packages over plain http from the stand-in server.
    const char* plain = std::getenv("QUORVANE_ALLOW_PLAIN_HTTP_DOWNLOADS");
    o.allow_plain_http = plain && std::string(plain) == "1";
    // A pushed package of unknown size stops at this many bytes.
    if (auto cap = qv::EnvNumber("QUORVANE_MAX_UNSIZED_DOWNLOAD"); cap && *cap > 0)
      o.max_unsized_download = static_cast<int64_t>(std::min<uint64_t>(*cap, INT64_MAX));
    return o;
  }
  static qv::appmng::UserInstallOptions UserOptions() {
    qv::appmng::UserInstallOptions o;
    o.staging_dir = TempBase() + "/quorvane-installs";
    o.applications_dir = qv::SystemPath("/Applications");
    o.console_user = [] { return qv::config::GetCurrentUser(); };
    o.check_installed = AppInstalled;
    o.os_major = [] { return std::atoi(qv::system::GetInfo().Version.c_str()); };
    o.soc = [] { return qv::system::GetInfo().SoC; };
    o.dmg_timeout = EnvMillis("QUORVANE_DMG_WAIT_MS", o.dmg_timeout);
    return o;
  }

  qv::Mutex mu_;  // guards current_; a leaf lock
  std::shared_ptr<qv::appmng::Installs> current_ QV_GUARDED_BY(mu_);
};

SoftwareInstalls& Installs() {
  static SoftwareInstalls installs;  // lives as long as the process, like the service's other holders
  return installs;
}

// The software service's clean-up job expires the install side's task records;
// pushed installs reach the install side through the holder.
void JoinInstallSide() {
  qv::appmng::GlobalAppManager().SetFactory([] {
    qv::appmng::Options o = qv::appmng::DefaultOptions();
    o.clean_install_tasks = [] { Installs().CleanExpiredTasks(); };
    return qv::appmng::Service::New(std::move(o));
  });
  // Pushed installs go to the running install side.
  qv::appmng::GlobalAppManager().SetPushHandler([](const std::string& payload) {
    auto installs = Installs().Get();
    if (!installs) return qv::Error("install app failed: app manager service is nil");
    return installs->SoftwarePush(payload);
  });
}

// The Wi-Fi and wired methods, the network watchers and the address report.
void WifiDeps(qv::quorvane::FrontEndHooks& f) {
  static qv::quorvane::IpReportOptions report;  // read by the report hook for the process's life
  if (qv::Error e = qv::quorvane::WifiTimingsFromEnvironment(f.wifi, report); !e.ok()) QVLOGLN("Wi-Fi timings:", e);
  auto key = qv::wifi::LoadHiddenPasswordKey(qv::wifi::HiddenPasswordKeyPath());
  if (key.ok())
    f.wifi.hidden_password_key = *key;
  else
    QVLOGLN("hidden Wi-Fi passwords are refused:", key.error());
  f.session.report_wifi_ip = [](const qv::Context& stop, int retries) {
    (void)qv::quorvane::ReportWifiIP(report, stop, retries);
  };
  f.wifi.wired_enable = [](const qv::Context& stop) -> qv::Result<bool> {
    auto cfg = qv::net::GetWiFiSettings(stop);
    if (!cfg.ok()) return cfg.error();
    return cfg->Wired.Enable;
  };
  f.wifi.load_wired_enable = []() -> std::optional<bool> {
    auto cached = qv::config::GetCache("wired.enable");
    if (!cached || !cached->is_boolean()) return std::nullopt;
    return cached->get<bool>();
  };
  f.wifi.store_wired_enable = [](bool on) { qv::config::AddCache("wired.enable", on); };
  // The wired gateway watch: the default route's wired gateway and the lease
  // renewal of the network module; the report's addresses of the device module.
  f.wifi.default_wired_gateway = []() -> qv::Result<qv::quorvane::WiredGateway> {
    auto gw = qv::system::GetDefaultWiredGateway();
    if (!gw.ok()) return gw.error();
    return qv::quorvane::WiredGateway{gw->first, gw->second};
  };
  f.wifi.refresh_dhcp = [](const std::string& interface) { return qv::system::RefreshDHCP(interface); };
  f.wifi.ipv4_addrs = [] { return qv::device::GetIPv4Addrs(); };
  f.wifi.ping = [](const std::string& address) -> qv::Result<std::chrono::milliseconds> {
    qv::net::Delay d = qv::net::Ping(address);
    if (!d.err.ok()) return d.err;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d.delay);
  };

}

// The scheduled jobs on the process-wide job runner: the runtime samples and
// their report, the trigger configuration, the two services' checks (the
// baseline check and the module switches are the front end's own).
void JobDepsOf(qv::quorvane::FrontEndHooks& f) {
  static qv::device::RuntimeSampler sampler([] {  // service-wide, like the job runner
    qv::device::RuntimeSampler::Options o;
    o.post = [](const nlohmann::json& items) {
      (void)qv::net::SendDeviceRuntime(qv::Context::Background(), items);  // its answer does not matter
    };
    return o;
  }());
  qv::quorvane::JobDeps& j = f.jobs;
  j.scheduler = &qv::cron::Shared();
  j.fetch_trigger = [](const qv::Context& ctx) { return qv::net::GetSecurityTriggerConfig(ctx); };
  j.runtime_collect = [] { sampler.CollectRuntime(); };
  j.runtime_report = [] { sampler.ReportRuntime(); };
  j.software_check = [] {
    if (auto s = qv::appmng::GlobalAppManager().GetService()) (void)s->DoCheck();  // the check reports on its own
  };
  j.process_check = [] {
    if (auto s = qv::procmng::GlobalProcManager().GetService()) (void)s->DoCheck();  // the check reports on its own
  };
}

// The default Wi-Fi interface's facts from the Wi-Fi layer; empty when none.
qv::wifi::WiFiInfo CurrentWifi() {
  qv::wlan::StateBackend wifi(qv::wlan::DefaultStatePath());
  return qv::wifi::GetDefaultWiFi(wifi);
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
  // Software management: the install side.
  d.front_end.session.register_software_push = [](qv::websocket::SocketIF& channel) {
    qv::appmng::GlobalAppManager().RegisterSoftwarePushHandler(channel);
  };
  d.front_end.installs.installs = [] { return Installs().Get(); };
  d.front_end.installs.status_timeout = EnvMillis("QUORVANE_INSTALL_STATUS_TIMEOUT_MS", d.front_end.installs.status_timeout);
  d.front_end.installs.status_poll = EnvMillis("QUORVANE_INSTALL_STATUS_POLL_MS", d.front_end.installs.status_poll);
  // The real clock, the documented timings and the service's own target.
  d.front_end.session.new_socket = [](const std::string& path) {
    return qv::websocket::NewClient(path, qv::websocket::Options{qv::RealClock(), {}, {}});
  };
  // The front end's jobs; after they are cancelled, the shared runner stops.
  JobDepsOf(d.front_end);
  d.front_end.stop_jobs = [] { qv::cron::Stop(); };
  d.front_end.start_agent_manager = [] {
    qv::process::ManagerOptions opts{qv::RealClock()};  // documented timings, the service's folder and settings
    // The session the agent is told of is the live one: the management
    // client's cookie list (device cookies, then the jar's login cookies).
    opts.cookies = [](const qv::config::Config&) {
      std::vector<qv::ipc::DataJson_Cookie> out;
      for (const qv::config::Cookie& k : qv::net::GetQuorVaneCookies())  // none of them carries an expiry
        out.push_back({k.Name, k.Value, k.Path, k.Domain, qv::ipc::kNoExpiry, k.MaxAge, k.Secure, k.HttpOnly,
                       k.SameSite});
      return out;
    };
    (void)qv::process::NewProcessManager(std::move(opts));
  };
  d.front_end.session.start_management = [] {
    qv::appmng::GlobalAppManager().StartService();
    Installs().Start();
    qv::procmng::GlobalProcManager().StartService();
  };
  d.front_end.session.stop_management = [] {
    Installs().Stop();
    qv::appmng::GlobalAppManager().StopService();
    qv::procmng::GlobalProcManager().StopService();
  };
  WifiDeps(d.front_end);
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
  d.front_end.session.device_facts = [] {
    qv::device::InfoOptions o;
    o.current_wifi = [] {
      auto wifi = CurrentWifi();
      return std::make_pair(wifi.SSID, wifi.BSSID);
    };
    return nlohmann::json(qv::device::GetInfo(o));
  };
  // The interface list and the network information see the Wi-Fi layer.
  d.front_end.network.wifi_facts = [] {
    std::map<std::string, qv::it_tools::WiFiFacts> out;
    qv::wlan::StateBackend wifi(qv::wlan::DefaultStatePath());
    for (const auto& w : qv::wifi::GetWiFiInfo(wifi))
      out[w.Name] = qv::it_tools::WiFiFacts{w.SSID, w.RSSI, qv::wifi::SecurityName(w.Security)};
    return out;
  };
  d.front_end.network.current_wifi = [] {
    auto wifi = CurrentWifi();
    return qv::system::NetWiFiInfo{wifi.SSID, wifi.BSSID, wifi.Channel, qv::wifi::SignalLevel(wifi.RSSI)};
  };
  d.front_end.save_config = [] {
    qv::Error e = qv::config::Save();
    if (!e.ok()) QVLOG("Save config error {}", e);
  };
  d.identity.peer_uid = [host = d.host, port = d.port](const std::string& peer) -> std::optional<uid_t> {
    auto uid = qv::peerowner::LoopbackPeerOwner(peer, host, port);
    if (!uid.ok()) return std::nullopt;
    return *uid;
  };
  // The feedback archive holds only what the caller's own account may read.
  d.front_end.diagnose.caller_uid = [host = d.host, port = d.port](grpc::ServerContext* ctx) -> std::optional<uid_t> {
    if (!ctx) return std::nullopt;
    auto uid = qv::peerowner::LoopbackPeerOwner(ctx->peer(), host, port);
    if (!uid.ok()) return std::nullopt;
    return *uid;
  };
  // Tests put servers of their own in place of the built-in diagnosis
  // sites: QUORVANE_DIAGNOSE_SITES="<url>,<url>,<url>" (in order).
  if (const char* sites = std::getenv("QUORVANE_DIAGNOSE_SITES"); sites && *sites) {
    std::string list = sites;
    auto& builtin = d.front_end.diagnose.checks.builtin_sites;
    for (size_t i = 0, at = 0; i < builtin.size() && at <= list.size(); i++) {
      size_t comma = list.find(',', at);
      builtin[i].second = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? list.size() + 1 : comma + 1;
    }
  }
  d.identity.user_name = qv::peerowner::UserName;
  d.identity.console_user = qv::peerowner::ConsoleUser;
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
  JoinInstallSide();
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
