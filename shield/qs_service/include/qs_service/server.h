// The scanning service's gRPC server on its unix socket: the protocol, the
// standard health service (SERVING for the protocol's name), reflection,
// 100 MiB messages both ways and the agent's keepalive settings.
//
// The socket serves root-level operations, so the service binds it itself:
// in a folder of the service's user that no one else may write (created
// 0700 when missing), chmod 0600 after bind, and every accepted connection's
// peer (SO_PEERCRED, fixed when the peer connected, so it holds for every
// call on the connection) must be root or the service's own user; any other
// connection is closed before gRPC sees it. Connections are limited as on
// the service's front door (ShieldLimits): a count of live ones, a handshake
// time and an idle time.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "qs_service/shield_impl.h"
#include "qv/error.h"
#include "qv/listener/accept_loop.h"
#include "qv/thread.h"

namespace qs_service {

inline constexpr const char* kServiceName = "quorvane.ostralune.shield.v1.QuorvaneShield";
inline constexpr int kMaxMessageBytes = 100 * 1024 * 1024;

struct ShieldLimits {
  // A connection must send the HTTP/2 preface and its SETTINGS by then.
  std::chrono::milliseconds handshake{10'000};
  // A connection without a call for this long is sent GOAWAY and closed; the
  // agent's channel reconnects at its next call.
  std::chrono::milliseconds idle{300'000};
  // Live connections; more are closed at accept (the agent needs one or two).
  int max_connections = 32;
  // Scans running at once (see QuorvaneShieldImpl).
  int max_scans = kMaxConcurrentScans;
  // How often the health status follows the engine: NOT_SERVING while a
  // scan is stuck, so the agent restarts the service.
  std::chrono::milliseconds health_period{1'000};
};

class ShieldServer {
 public:
  explicit ShieldServer(ShieldLimits limits = {});
  ~ShieldServer();

  // Prepares the folder, replaces a stale socket, binds, builds the server.
  qv::Error Listen(const std::string& sock_path);
  // Accepts connections until Stop.
  void Serve();
  void Stop();

  QuorvaneShieldImpl& impl() { return *impl_; }

 private:
  const ShieldLimits limits_;
  std::unique_ptr<QuorvaneShieldImpl> impl_;
  std::mutex mu_;  // guards listen_fd_, stopped_ and server_ between Listen, Serve and Stop
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  int listen_fd_ = -1;
  qv::listener::Waker wake_;  // ends Serve
  bool stopped_ = false;

  void HealthLoop();
  std::mutex health_mu_;  // guards health_stop_ (taken alone)
  std::condition_variable health_cv_;
  bool health_stop_ = false;
  qv::Thread health_;  // joined by the destructor before the server goes
};

// Peers served on the socket: root and the service's own user.
bool IsAllowedPeer(uid_t uid);

// "unix://<path>": builds, starts and serves until the process ends. Returns
// only when the server cannot start.
qv::Error StartGrpcServer(const std::string& address);

}  // namespace qs_service
