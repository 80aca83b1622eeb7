// The gRPC server of the desktop client on 127.0.0.1:31055: plain text on
// the loopback, the call guard on every call, server.QuorVane and server
// reflection.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>

#include "qv/error.h"
#include "qv/server/handlers.h"

namespace qv::server {

inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 31055;

class RpcServer {
 public:
  explicit RpcServer(TokenCheck& check) : guard_(check) {}
  ~RpcServer();

  // Opens the IPv4 listener (connections wait in its queue until Serve)
  // and builds the server. The error reads like
  // "listen tcp 127.0.0.1:31055: bind: address already in use".
  Error Listen(const std::string& host, int port);
  int Port() const { return port_; }

  void Publish(quorvane::QuorVaneServer* front_end) { slot_.Publish(front_end); }
  // Accepts connections and hands them to gRPC until Stop.
  void Serve();
  // Closes the listener and connections at once; running calls are cancelled.
  void Stop();

 private:
  CallGuard guard_;
  FrontEndSlot slot_;
  std::unique_ptr<grpc::Service> quorvane_;
  std::unique_ptr<grpc::Service> reflection_;
  std::mutex mu_;  // Listen and Stop may race at start-up
  bool stopped_ = false;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
};

}  // namespace qv::server
