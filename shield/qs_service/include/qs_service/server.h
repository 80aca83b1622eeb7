// The scanning service's gRPC server on its unix socket: the protocol, the
// standard health service (SERVING for the protocol's name), reflection,
// 100 MiB messages both ways and the agent's keepalive settings.
//
// The socket serves root-level operations, so the service binds it itself:
// in a folder of the service's user that no one else may write (created
// 0700 when missing), chmod 0600 after bind, and every accepted connection's
// peer (SO_PEERCRED, fixed when the peer connected, so it holds for every
// call on the connection) must be root or the service's own user; any other
// connection is closed before gRPC sees it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "qs_service/shield_impl.h"
#include "qv/error.h"
#include "qv/listener/accept_loop.h"

namespace qs_service {

inline constexpr const char* kServiceName = "quorvane.ostralune.shield.v1.QuorvaneShield";
inline constexpr int kMaxMessageBytes = 100 * 1024 * 1024;

class ShieldServer {
 public:
  ShieldServer();
  ~ShieldServer();

  // Prepares the folder, replaces a stale socket, binds, builds the server.
  qv::Error Listen(const std::string& sock_path);
  // Accepts connections until Stop.
  void Serve();
  void Stop();

  QuorvaneShieldImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<QuorvaneShieldImpl> impl_;
  std::mutex mu_;  // guards listen_fd_, stopped_ and server_ between Listen, Serve and Stop
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  int listen_fd_ = -1;
  qv::listener::Waker wake_;  // ends Serve
  bool stopped_ = false;
};

// Peers served on the socket: root and the service's own user.
bool IsAllowedPeer(uid_t uid);

// "unix://<path>": builds, starts and serves until the process ends. Returns
// only when the server cannot start.
qv::Error StartGrpcServer(const std::string& address);

}  // namespace qs_service
