// The service front end: the object behind server.QuorVane that owns the
// service's managers and background routines. Operations whose managers are
// not part of this build answer UNIMPLEMENTED (see QuorVaneServer).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv/task_group.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/net/cookie_jar.h"
#include "qv/quorvane/diagnose_hooks.h"
#include "qv/security/security.h"
#include "qv/quorvane/network_hooks.h"
#include "qv/quorvane/scheduled_jobs.h"
#include "qv/quorvane/server_interface.h"
#include "qv/quorvane/session_hooks.h"
#include "qv/quorvane/software_hooks.h"
#include "qv/quorvane/wifi_options.h"
#include "qv/thread.h"
#include "qv/wireguard/eventdispatcher.h"

namespace qv::vpn {
class Manager;
}

namespace qv::quorvane {

// What the front end drives in other modules; each may be empty.
struct FrontEndHooks {
  // GET /api/logout at the management server, with `code` when not empty.
  std::function<Error(const std::string& code)> management_logout;
  // Clears the session cookies, stored and in the HTTP cookie jar.
  std::function<void()> clear_cookies;
  // Saves the configuration.
  std::function<void()> save_config;
  // The scheduled jobs and the security triggers (scheduled_jobs.h).
  JobDeps jobs;
  // Extra start-up work beside the scheduled jobs, and the stop of the
  // interval job runner (after the front end's jobs are cancelled).
  std::function<void()> start_jobs;
  std::function<void()> stop_jobs;
  // Makes the child-process manager, which starts the agent; first of all.
  std::function<void()> start_agent_manager;
  // Makes the VPN manager; empty: one with the service's defaults.
  std::function<std::unique_ptr<vpn::Manager>()> make_vpn_manager;
  // Setup, session and notification methods.
  SessionHooks session;
  // User-started software installs.
  InstallHooks installs;
  // Wi-Fi and wired methods and the network watchers.
  WifiOptions wifi;
  // Device, network and DNS methods.
  NetworkHooks network;
  // Diagnosis and feedback methods.
  DiagnoseHooks diagnose;
  // The security baseline; an empty Wi-Fi source: the front end's Wi-Fi client.
  security::BaselineOptions baseline;
};

// The desktop client's cookies as the cookie jar takes them: "csrf-token"
// and "session" left out, every other field (SameSite too) as given.
std::vector<net::JarCookie> ClientCookies(const ::server::SetCookiesRequest& req);

class QuorVane;
// Makes the front end and starts its working parts in their order.
std::unique_ptr<QuorVane> CreatQuorVaneServer(FrontEndHooks hooks);

class QuorVane : public QuorVaneServer {
 public:
  explicit QuorVane(FrontEndHooks hooks);
  ~QuorVane() override;
  QuorVane(const QuorVane&) = delete;
  QuorVane& operator=(const QuorVane&) = delete;

  grpc::Status Logout(grpc::ServerContext* ctx, const ::server::LogoutRequest& req,
                      ::server::CodeResponse* reply) override;

  // Setup, session and notification methods (session_methods.cpp).
  grpc::Status GetSetupInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::SetupResponse*) override;
  grpc::Status SetLanguage(grpc::ServerContext*, const ::server::LanguageRequest&, ::server::CodeResponse*) override;
  grpc::Status SetDomain(grpc::ServerContext*, const ::server::SetDomainRequest&, ::server::CodeResponse*) override;
  grpc::Status SetCompanyInfo(grpc::ServerContext*, const ::server::CompanyInfoRequest&, ::server::CodeResponse*) override;
  grpc::Status SetCookies(grpc::ServerContext*, const ::server::SetCookiesRequest&, ::server::CodeResponse*) override;
  grpc::Status ClientClose(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::CodeResponse*) override;
  grpc::Status GetServiceStatus(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::CodeResponse*) override;
  grpc::Status Login(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::CodeResponse*) override;
  grpc::Status Http(grpc::ServerContext*, const ::server::HttpRequest&, ::server::HttpResponse*) override;
  grpc::Status GetNotification(grpc::ServerContext*, const ::server::GetNotificationRequest&,
                               ::server::NotificationResponse*) override;
  // VPN methods (vpn_methods.cpp).
  grpc::Status GetVpnList(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::VpnListResponse*) override;
  grpc::Status ConnectVpn(grpc::ServerContext*, const ::server::ConnectVpnRequest&, ::server::CodeResponse*) override;
  grpc::Status GetVpnStatus(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::VpnStatusResponse*) override;
  grpc::Status ChangeVpnMode(grpc::ServerContext*, const ::server::ChangeVpnModeRequest&, ::server::CodeResponse*) override;
  grpc::Status DisconnectVpn(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::CodeResponse*) override;

  // Software and process policy methods (software_methods.cpp).
  grpc::Status GetSoftwareRisk(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::SoftwareAlarmResponse*) override;
  grpc::Status CheckSoftwareRisk(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::SoftwareAlarmResponse*) override;
  grpc::Status GetProcessRisk(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::ProcessAlarmResponse*) override;
  grpc::Status CheckProcessRisk(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::ProcessAlarmResponse*) override;
  grpc::Status GetInstalledSoftwareInfo(grpc::ServerContext*, const ::server::EmptyRequest&,
                                        ::server::InstalledSoftwareResponse*) override;
  // Software install methods (software_methods.cpp).
  grpc::Status InstallSoftware(grpc::ServerContext*, const ::server::InstallSoftwareRequest&,
                               ::server::CodeResponse*) override;
  grpc::Status GetInstallTaskInfo(const ::server::GetInstallTaskInfoRequest& req,
                                  StreamHandle<::server::InstallTaskInfoResponse>* stream) override;
  // Wi-Fi and wired methods (network_methods.cpp, Wi-Fi block).
  grpc::Status GetWiFiStatus(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::WiFiStatusResponse*) override;
  grpc::Status ConnectWiFi(grpc::ServerContext*, const ::server::WiFiConnectRequest&, ::server::CodeResponse*) override;
  grpc::Status DisconnectWiFi(grpc::ServerContext*, const ::server::WiFiDisconnectRequest&, ::server::CodeResponse*) override;
  grpc::Status CheckWiFiGuide(grpc::ServerContext*, const ::server::CheckWiFiGuideRequest&, ::server::CodeResponse*) override;
  grpc::Status RemoveWiFi(grpc::ServerContext*, const ::server::WiFiRemoveRequest&, ::server::CodeResponse*) override;
  grpc::Status ConfigWiredNetwork(grpc::ServerContext*, const ::server::ConfigWiredRequest&, ::server::CodeResponse*) override;
  // The Wi-Fi address report with its number of retries, on the caller's thread.
  void reportWifiIP(int retries);
  // Device, network and DNS methods (device_methods.cpp).
  grpc::Status GetDeviceRuntimeStats(const ::server::EmptyRequest&, QuorVane_GetDeviceRuntimeStatsServer*) override;
  grpc::Status GetDeviceInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::DeviceInfoResponse*) override;
  grpc::Status GetNetworkInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::NetworkInfoResponse*) override;
  grpc::Status SetDNS(grpc::ServerContext*, const ::server::SetDNSRequest&, ::server::CodeResponse*) override;
  grpc::Status GetDNSRecommend(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::DNSRecommendResponse*) override;
  // Diagnosis and feedback methods (diagnose_methods.cpp).
  grpc::Status StartNetworkDiagnose(const ::server::DiagnoseRequest& req,
                                    QuorVane_StartNetworkDiagnoseServer* stream) override;
  grpc::Status SendFeedback(grpc::ServerContext*, const ::server::FeedbackRequest&, ::server::CodeResponse*) override;
  grpc::Status GetProxyInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::ProxyInfo*) override;
  // The full diagnosis, its items stored; `stream` gets each result.
  void StartFullDiagnose(QuorVane_StartNetworkDiagnoseServer* stream);
  // The diagnosis of one address; the "advance" item stored after the others.
  void StartAdvanceDiagnose(std::string url, QuorVane_StartNetworkDiagnoseServer* stream);
  // The feedback upload; `caller` may be null (no account: only the
  // service's own logs).
  ::server::CodeResponse DoSendFeedback(const ::server::FeedbackRequest* req, grpc::ServerContext* caller);

  // Security baseline methods (security_methods.cpp).
  grpc::Status GetSecurityInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::SecurityResponse*) override;
  grpc::Status CheckSecurityInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::SecurityResponse*) override;
  grpc::Status FixSecurityRisk(grpc::ServerContext*, const ::server::SecurityFixRequest&, ::server::CodeResponse*) override;
  grpc::Status GetSecurityModuleInfo(grpc::ServerContext*, const ::server::EmptyRequest&,
                                     ::server::SecurityModuleResponse*) override;
  // Runs the configured baseline checks now (they are reported to the
  // server) and puts their items in place of the cached ones: the check of
  // checkSecurityInfo, the baseline job, the security trigger and the Wi-Fi
  // watch.
  void RefreshBaseline();
  // The security modules the trigger configuration switches on (2 baseline,
  // 4 software, 8 process); the trigger refresh sets them.
  void SetActiveModules(int modules);
  int ActiveModules();

  // The device report; one at a time.
  void SendDeviceInfo(bool new_login);
  // Opens the push channel unless a client is connected.
  void startWebSocket();
  // Has no effect (the client configuration job and login run it).
  void UpdateClientConfig() {}
  // Modules, security-check jobs and trigger bits from the server.
  void updateSecurityTrigger();
  // The job and action tables (the `task` record).
  TaskInfo& task() { return *task_; }

  // The full local logout; `req` may be null (the token check's call).
  ::server::CodeResponse DoLogout(const ::server::LogoutRequest* req);

  // Stops the routines, closes the VPN and the push channel, saves the
  // configuration. Safe to call more than once.
  void Close();

 private:
  friend std::unique_ptr<QuorVane> CreatQuorVaneServer(FrontEndHooks hooks);
  void handleEvent(const eventdispatcher::Event& e);
  void closeVpn();
  // The fixed jobs and the trigger subscriber.
  void scheduleTask();
  // The one VPN manager, made at the first use (CreatQuorVaneServer makes it).
  vpn::Manager& vpnManager();
  void closeWebSocket();
  void stopManagement();
  void startManagement();
  // The network watchers (network_methods.cpp): the wired switch and the
  // gateway watch, the address watch, the Wi-Fi watch.
  void checkCoA();
  void wiredSwitchLoop();
  void gatewayLoop();
  void routineReportWifiIP();
  void routineCheckWifiInfo();
  wifi::NativeClient wifiClient();
  // The cached items as the desktop client is shown them.
  void securityReply(::server::SecurityResponse* reply);
  // Runs fn on a named thread that Close joins.
  void go(std::string name, std::function<void()> fn);
  // The checks, seeing the VPN manager through the VPN lock.
  diagnose::Checker diagnoseChecker();

  // None of these locks is taken while holding another; websocket_mu_ is
  // held while the client's own locks are taken.
  FrontEndHooks hooks_;
  std::mutex vpn_mu_;        // serialises the VPN manager's connect, mode change and close
  std::once_flag vpn_made_;
  std::unique_ptr<vpn::Manager> vpn_;  // set once by vpnManager()
  std::mutex vpn_error_mu_;  // guards vpn_error_
  std::string vpn_error_;    // the last connect's error, for the feedback upload
  std::mutex websocket_mu_;  // guards websocket_; held during startWebSocket's wait
  std::unique_ptr<websocket::SocketIF> websocket_;
  std::mutex report_mu_;  // one device report at a time
  // The last diagnosis: its items (network, proxy, vpn, api, then possibly
  // one "advance") and when the last full diagnosis ended. Held only to
  // read or replace them, never while checks run or messages go out.
  Mutex diagnose_mu_;
  std::vector<diagnose::Item> diagnose_list_ QV_GUARDED_BY(diagnose_mu_);
  std::optional<Clock::MonoTime> diagnose_time_ QV_GUARDED_BY(diagnose_mu_);
  TaskGroup tasks_;          // what go() starts; joined by Close
  Context stop_;             // the front end's own routines end when it is cancelled
  eventdispatcher::ListenerPtr logout_listener_;
  std::once_flag closed_;
  // The job and action tables with their own lock; made by the constructor.
  std::unique_ptr<TaskInfo> task_;
  // The server's wired 802.1X switch: written by the switch task, read by
  // the gateway watch.
  std::atomic<bool> wired_enable_{false};
  // Cached baseline items and the enabled security modules. Both locks are
  // leaves: the checks and the report run outside them.
  struct SecurityInfo {
    Mutex mutex;  // guards list
    std::vector<security::CheckItem> list QV_GUARDED_BY(mutex);
    Mutex activeModulesLock;  // guards activeModules
    int activeModules QV_GUARDED_BY(activeModulesLock) = 0;
  } security_;
  // The baseline checker; last, so that its report tasks end before the
  // parts its checks use go.
  std::unique_ptr<security::Baseline> baseline_;
};

}  // namespace qv::quorvane
