#include "qv/quorvane/quorvane.h"

#include "qv/net/response.h"
#include "qv/notification/notification.h"
#include "qv/service/logger.h"
#include "qv/vpn/manager.h"
#include "qv/vpn/tunc.h"
#include "qv/wifi/client.h"

namespace qv::quorvane {

QuorVane::QuorVane(FrontEndHooks hooks) : hooks_(std::move(hooks)), stop_(Context::Background().Child()) {
  TaskInfo::Options o;
  o.deps = hooks_.jobs;
  // The baseline check and the module switches are the front end's own
  // unless the caller gave others.
  if (!o.deps.run_baseline) o.deps.run_baseline = [this] { RefreshBaseline(); };
  if (!o.deps.store_modules) o.deps.store_modules = [this](int modules) { SetActiveModules(modules); };
  o.client_config = [this] { UpdateClientConfig(); };
  o.device_info = [this] { SendDeviceInfo(false); };
  // The methods without a request; their replies are not wanted.
  o.check_process = [this] {
    ::server::ProcessAlarmResponse reply;
    (void)CheckProcessRisk(nullptr, {}, &reply);
  };
  o.check_software = [this] {
    ::server::SoftwareAlarmResponse reply;
    (void)CheckSoftwareRisk(nullptr, {}, &reply);
  };
  task_ = std::make_unique<TaskInfo>(std::move(o));
  security::BaselineOptions b = hooks_.baseline;
  if (!b.checker.wifi_info) b.checker.wifi_info = [this] { return wifiClient().GetCurrentInfo(); };
  baseline_ = std::make_unique<security::Baseline>(std::move(b));
}

QuorVane::~QuorVane() { Close(); }

// Each step is logged, so the start-up order can be read in the log.
std::unique_ptr<QuorVane> CreatQuorVaneServer(FrontEndHooks hooks) {
  QVLOG("CreatQuorVaneServer: process manager");
  if (hooks.start_agent_manager) hooks.start_agent_manager();
  auto q = std::make_unique<QuorVane>(std::move(hooks));
  QVLOG("CreatQuorVaneServer: VPN manager");
  (void)q->vpnManager();
  // Routes and DNS a crashed earlier run left applied are undone first.
  vpn::RepairNetwork();
  // Software management, then the process policy check.
  QVLOG("CreatQuorVaneServer: software and process services");
  q->startManagement();
  QuorVane* self = q.get();
  QVLOG("CreatQuorVaneServer: push channel");
  q->go("ws-start", [self] { self->startWebSocket(); });
  // Registered once and removed by Close: the management client raises it
  // when a reply asks for logout.
  QVLOG("CreatQuorVaneServer: logout listener");
  q->logout_listener_ = eventdispatcher::NewEventListener([self](const eventdispatcher::Event& e) { self->handleEvent(e); });
  eventdispatcher::SharedDispatcher().AddEventListener(eventdispatcher::kActionLogout, q->logout_listener_);
  q->scheduleTask();
  // A wired profile a crashed run left on disk holds a password.
  wifi::RemoveLeftoverProfiles(q->hooks_.wifi.temp_dir);
  QVLOG("CreatQuorVaneServer: network watchers");
  q->checkCoA();
  q->go("ip-watch", [self] { self->routineReportWifiIP(); });
  // A new Wi-Fi network re-runs the baseline, unless the caller said otherwise.
  if (!q->hooks_.session.wifi_baseline) q->hooks_.session.wifi_baseline = [self] { self->RefreshBaseline(); };
  q->go("wifi-watch", [self] { self->routineCheckWifiInfo(); });
  return q;
}

void QuorVane::scheduleTask() {
  task_->scheduleTask(stop_);
  if (hooks_.start_jobs) hooks_.start_jobs();
}

void QuorVane::updateSecurityTrigger() { task_->updateSecurityTrigger(stop_); }

void QuorVane::Close() {
  std::call_once(closed_, [this] {
    QVLOG("Close: jobs");
    task_->stopTask();
    if (hooks_.stop_jobs) hooks_.stop_jobs();
    QVLOG("Close: VPN manager");
    closeVpn();
    QVLOG("Close: push channel");
    closeWebSocket();
    QVLOG("Close: software and process services");
    stopManagement();
    QVLOG("Close: configuration");
    if (hooks_.save_config) hooks_.save_config();
    stop_.Cancel();
    // Background work ends within its own limits (requests, the push
    // channel's close); a task started meanwhile is refused.
    tasks_.Close();
    closeWebSocket();
    // The dispatcher is process-wide and outlives the front end; taking the
    // listener out under the dispatcher's write lock waits for a running
    // delivery to end.
    if (logout_listener_) eventdispatcher::SharedDispatcher().RemoveEventListener(eventdispatcher::kActionLogout, logout_listener_);
    QVLOG("Close: done");
  });
}

grpc::Status QuorVane::Logout(grpc::ServerContext*, const ::server::LogoutRequest& req, ::server::CodeResponse* reply) {
  *reply = DoLogout(&req);
  return grpc::Status::OK;
}

::server::CodeResponse QuorVane::DoLogout(const ::server::LogoutRequest* req) {
  QVLOG("Logout");
  closeVpn();
  std::string code = req ? req->code() : std::string();
  Error err = hooks_.management_logout ? hooks_.management_logout(code)
                                       : Error::New("management client not available");
  ::server::CodeResponse reply;
  if (!code.empty() && !err.ok()) {
    reply.set_code(-1);
    reply.set_message(err.Text());
    return reply;
  }
  closeWebSocket();
  stopManagement();
  if (hooks_.clear_cookies) hooks_.clear_cookies();
  if (hooks_.session.agent_user_token) hooks_.session.agent_user_token(true);
  reply.set_code(0);
  return reply;
}

void QuorVane::handleEvent(const eventdispatcher::Event& e) {
  if (e.Name != eventdispatcher::kActionLogout) return;
  // The server's words reach the desktop client once through getVpnStatus,
  // while a tunnel is up to be ended by them.
  if (const auto* r = std::any_cast<net::Response>(&e.Object)) {
    if (vpnManager().SetErrorWhileUp(r->Message)) QVLOGLN("Server logout while the tunnel is up:", r->Message);
  }
  // Runs on the raiser's thread under the dispatcher's read lock: anything
  // that waits for the VPN lock goes to a thread of its own.
  go("logout-vpn", [this] { closeVpn(); });
  closeWebSocket();
  stopManagement();
  // Only queues a message for the agent, so it may run here.
  if (hooks_.session.agent_user_token) hooks_.session.agent_user_token(true);
}

void QuorVane::closeVpn() {
  std::lock_guard lock(vpn_mu_);
  if (vpn_) vpn_->Close();
}

void QuorVane::closeWebSocket() {
  std::lock_guard lock(websocket_mu_);
  if (websocket_) websocket_->Close();
  websocket_.reset();
}

void QuorVane::startWebSocket() {
  std::lock_guard lock(websocket_mu_);
  if (!hooks_.session.new_socket) return;
  if (websocket_) {
    if (websocket_->IsConnected()) return;
    if (stop_.WaitFor(hooks_.session.socket_recheck)) return;
    if (websocket_->IsConnected()) return;
    websocket_->Close();
  }
  websocket_ = hooks_.session.new_socket("/api/ws/socket");
  if (!websocket_) return;
  if (hooks_.session.register_software_push) hooks_.session.register_software_push(*websocket_);
  websocket_->RegisterCallback("notify_info", [](const std::string& payload) {
    return notification::Share().Push(payload).err;
  });
  websocket_->Start();
}

void QuorVane::stopManagement() {
  if (hooks_.session.stop_management) hooks_.session.stop_management();
}

void QuorVane::startManagement() {
  if (hooks_.session.start_management) hooks_.session.start_management();
}

void QuorVane::go(std::string name, std::function<void()> fn) { tasks_.Go(std::move(name), std::move(fn)); }

}  // namespace qv::quorvane
