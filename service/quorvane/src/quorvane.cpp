#include "qv/quorvane/quorvane.h"

#include "qv/service/logger.h"

namespace qv::quorvane {

QuorVane::QuorVane(FrontEndHooks hooks) : hooks_(std::move(hooks)), stop_(Context::Background()) {}

QuorVane::~QuorVane() { Close(); }

std::unique_ptr<QuorVane> CreatQuorVaneServer(FrontEndHooks hooks) {
  if (hooks.start_agent_manager) hooks.start_agent_manager();
  auto q = std::make_unique<QuorVane>(std::move(hooks));
  // Registered once and never removed: the management client raises it when
  // a reply asks for logout.
  QuorVane* self = q.get();
  q->logout_listener_ = eventdispatcher::NewEventListener([self](const eventdispatcher::Event& e) { self->handleEvent(e); });
  eventdispatcher::SharedDispatcher().AddEventListener(eventdispatcher::kActionLogout, q->logout_listener_);
  if (q->hooks_.start_jobs) q->hooks_.start_jobs();
  return q;
}

void QuorVane::Close() {
  std::call_once(closed_, [this] {
    if (hooks_.stop_jobs) hooks_.stop_jobs();
    closeVpn();
    closeWebSocket();
    stopManagement();
    if (hooks_.save_config) hooks_.save_config();
    stop_.Cancel();
    // The dispatcher is process-wide and outlives the front end; taking the
    // listener out under the dispatcher's write lock waits for a running
    // delivery to end.
    if (logout_listener_) eventdispatcher::SharedDispatcher().RemoveEventListener(eventdispatcher::kActionLogout, logout_listener_);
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
  if (hooks_.agent_logout) hooks_.agent_logout();
  reply.set_code(0);
  return reply;
}

void QuorVane::handleEvent(const eventdispatcher::Event&) {
  // Runs on the raiser's thread under the dispatcher's read lock: anything
  // that waits goes to a thread of its own.
  closeWebSocket();
  stopManagement();
  // Only queues a message for the agent, so it may run here.
  if (hooks_.agent_logout) hooks_.agent_logout();
}

void QuorVane::closeVpn() {
  std::lock_guard lock(vpn_mu_);
  // The VPN manager is not part of this build; nothing to close.
}

void QuorVane::closeWebSocket() {
  std::lock_guard lock(websocket_mu_);
  // The push channel is not part of this build; nothing to close.
}

void QuorVane::stopManagement() {
  // Software and process management are not part of this build.
}

}  // namespace qv::quorvane
