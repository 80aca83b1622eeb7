// The gRPC server of the desktop client on 127.0.0.1:31055: plain text on
// the loopback, the call guard on every call, server.QuorVane and server
// reflection.
//
// The front door is ours: the accept loop checks who owns each connection
// before gRPC sees it (only root and the console user may connect), counts
// live connections, and backs off when the process runs out of descriptors.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "qv/error.h"
#include "qv/listener/accept_loop.h"
#include "qv/server/handlers.h"

namespace qv::listener {
class LiveConnections;
}

namespace qv::server {

inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 31055;

// Every limit of the front door, with the service's defaults; tests shorten
// the timings.
struct ServerLimits {
  // A connection must send the HTTP/2 preface and its SETTINGS by then.
  std::chrono::milliseconds handshake{10'000};
  // A connection without a call for this long is sent GOAWAY and closed;
  // the desktop client reconnects when it next calls.
  std::chrono::milliseconds idle{300'000};
  // Live connections; more are closed at accept.
  int max_connections = 256;
  // Concurrent calls on one connection.
  int max_streams_per_connection = 32;
  // Threads gRPC may run for calls and polling.
  int max_threads = 64;
  // Concurrent streaming calls (reflection included); kept below
  // max_threads so unary calls always find a thread.
  int max_stream_calls = 32;
  // Of those, what one account may hold: only root and the console user may
  // call, so each of them always finds streams left.
  int max_stream_calls_per_account = 16;
  // First pause of the accept loop when descriptors run out; it doubles up
  // to accept_backoff_max while they stay exhausted.
  std::chrono::milliseconds accept_backoff{50};
  std::chrono::milliseconds accept_backoff_max{1'000};
};

class RpcServer {
 public:
  explicit RpcServer(TokenCheck& check, ServerLimits limits = {})
      : limits_(limits), guard_(check, limits.max_stream_calls, limits.max_stream_calls_per_account) {}
  ~RpcServer();

  // Opens the IPv4 listener (connections wait in its queue until Serve)
  // and builds the server. The error reads like
  // "listen tcp 127.0.0.1:31055: bind: address already in use".
  Error Listen(const std::string& host, int port);
  int Port() const { return port_; }

  void Publish(quorvane::QuorVaneServer* front_end) { slot_.Publish(front_end); }
  // Accepts connections and hands them to gRPC until Stop (no error) or
  // until the listener fails (the error).
  [[nodiscard]] Error Serve();
  // Closes the listener and connections at once; running calls are cancelled.
  void Stop();

 private:
  // Hands one accepted connection to gRPC, or closes it and says why.
  std::string Admit(int listen_fd, int conn, const sockaddr_storage& peer, listener::LiveConnections& live);

  const ServerLimits limits_;
  CallGuard guard_;
  FrontEndSlot slot_;
  std::unique_ptr<grpc::Service> quorvane_;
  std::unique_ptr<grpc::Service> reflection_;
  std::mutex mu_;  // guards stopped_, listen_fd_ and server_ between Listen, Serve and Stop
  bool stopped_ = false;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  int listen_fd_ = -1;
  listener::Waker wake_;  // ends Serve
  int port_ = 0;
};

}  // namespace qv::server
