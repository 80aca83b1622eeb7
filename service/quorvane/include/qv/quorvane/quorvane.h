// The service front end: the object behind server.QuorVane that owns the
// service's managers and background routines. Operations whose managers are
// not part of this build answer UNIMPLEMENTED (see QuorVaneServer).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qv/context.h"
#include "qv/error.h"
#include "qv/quorvane/server_interface.h"
#include "qv/wireguard/eventdispatcher.h"

namespace qv::quorvane {

// What the front end drives in other modules; each may be empty.
struct FrontEndHooks {
  // GET /api/logout at the management server, with `code` when not empty.
  std::function<Error(const std::string& code)> management_logout;
  // Clears the session cookies, stored and in the HTTP cookie jar.
  std::function<void()> clear_cookies;
  // Saves the configuration.
  std::function<void()> save_config;
  // Starts and stops the scheduled jobs on the interval job runner.
  std::function<void()> start_jobs;
  std::function<void()> stop_jobs;
  // Makes the child-process manager, which starts the agent; first of all.
  std::function<void()> start_agent_manager;
  // Tells the agent that the user is logged out (never waits).
  std::function<void()> agent_logout;
  // Sends the stored company settings to the agent (never waits).
  std::function<void()> agent_company_info;
};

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

  // The full local logout; `req` may be null (the token check's call).
  ::server::CodeResponse DoLogout(const ::server::LogoutRequest* req);

  // Stops the routines, closes the VPN and the push channel, saves the
  // configuration. Safe to call more than once.
  void Close();

 private:
  friend std::unique_ptr<QuorVane> CreatQuorVaneServer(FrontEndHooks hooks);
  void handleEvent(const eventdispatcher::Event& e);
  void closeVpn();
  void closeWebSocket();
  void stopManagement();

  FrontEndHooks hooks_;
  std::mutex vpn_mu_;        // serialises the VPN manager's connect, mode change and close
  std::mutex websocket_mu_;  // guards the push-channel client
  Context stop_;             // the front end's own routines end when it is cancelled
  eventdispatcher::ListenerPtr logout_listener_;
  std::once_flag closed_;
};

}  // namespace qv::quorvane
