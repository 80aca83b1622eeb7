// The service body that launchd's run loop drives: Start writes the token
// file and starts the gRPC server task; Stop closes the front end and the
// server. The task opens the listener first, then makes the front end, then
// serves.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qv/error.h"
#include "qv/quorvane/quorvane.h"
#include "qv/server/rpc_server.h"
#include "qv/server/token_check.h"
#include "qv/server/token_file.h"
#include "qv/thread.h"

namespace qv::server {

struct ServiceDeps {
  // User name and RPC key from the configuration.
  std::function<std::string()> config_user;
  std::function<std::string()> config_rpc_key;
  std::function<void(const std::string&)> set_username;
  // Directory of the service executable.
  std::string base_dir;
  // What the front end drives.
  quorvane::FrontEndHooks front_end;
  // Ends the process with a status (listener failure).
  std::function<void(int)> fatal;
  // Socket-owner rule of the call check; empty hooks accept any local caller.
  TokenCheckHooks identity;
  std::string host = kListenHost;
  int port = kListenPort;
  ServerLimits limits;
};

class Server {
 public:
  explicit Server(ServiceDeps deps);
  ~Server();

  Error Start();
  Error Stop();

  // For tests: the front end once made (nullptr before).
  quorvane::QuorVane* FrontEnd();
  TokenCheck& Check() { return *check_; }

 private:
  void initToken();
  void grpcStart();

  ServiceDeps deps_;
  std::unique_ptr<TokenCheck> check_;
  std::unique_ptr<RpcServer> rpc_;
  std::mutex mu_;  // guards front_ and stopping_
  std::unique_ptr<quorvane::QuorVane> front_;
  bool stopping_ = false;
  Thread task_;
};

}  // namespace qv::server
