#include "qv/server/service_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qv/service/logger.h"
#include "qv/service/version.h"

namespace qv::server {

Server::Server(ServiceDeps deps) : deps_(std::move(deps)) {
  TokenCheckHooks hooks = deps_.identity;
  hooks.set_username = deps_.set_username;
  check_ = std::make_unique<TokenCheck>(hooks);
  rpc_ = std::make_unique<RpcServer>(*check_, deps_.limits);
}

Server::~Server() {
  if (task_.Joinable()) (void)Stop();  // Stop reports no failure today; a destructor has no one to tell
}

quorvane::QuorVane* Server::FrontEnd() {
  std::lock_guard lock(mu_);
  return front_.get();
}

void Server::initToken() {
  std::string user = deps_.config_user ? deps_.config_user() : std::string();
  QVLOG("Current user: {}", user);
  std::string key = deps_.config_rpc_key ? deps_.config_rpc_key() : std::string();
  check_->Init(key, user);
  Error e = SaveRpcConfig(TokenFilePath(deps_.base_dir), key);
  if (!e.ok()) QVLOG("Save rpc conf error {}", e.Text());
}

Error Server::Start() {
  QVLOG("QuorVane Service Start");
  QVLOG("Version {} Build {}", version::kVersion, version::QuorVaneBuild);
  initToken();
  task_ = Thread("grpc-server", [this] { grpcStart(); });
  return {};
}

void Server::grpcStart() {
  Error e = rpc_->Listen(deps_.host, deps_.port);
  if (!e.ok()) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    QVLOG("failed to listen: {}", e.Text());
    if (deps_.fatal) deps_.fatal(1);
    return;
  }
  auto front = quorvane::CreatQuorVaneServer(deps_.front_end);
  quorvane::QuorVane* raw = front.get();
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      front->Close();
      return;
    }
    front_ = std::move(front);
  }
  check_->SetLogout([raw] { raw->DoLogout(nullptr); });
  rpc_->Publish(raw);
  // Serving ends without error only by Stop; otherwise there is no listener
  // any more, and launchd starts a new process once this one ends.
  if (Error e = rpc_->Serve(); !e.ok()) {
    QVLOG("failed to serve: {}", e.Text());
    if (deps_.fatal) deps_.fatal(1);
  }
}

Error Server::Stop() {
  quorvane::QuorVane* front = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    stopping_ = true;
    front = front_.get();
  }
  if (front) front->Close();
  rpc_->Stop();
  task_.Join();
  QVLOG("QuorVane Service Stop");
  return {};
}

}  // namespace qv::server
