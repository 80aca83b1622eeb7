// One listening run of the GUI service: our IPv4 listener on the loopback,
// the owner check at accept, and a gRPC server fed the admitted descriptors.
//
// Locking: mu_ guards stopped_, listen_fd_ and server_ between Listen, Serve
// and Stop (which run on different threads); it is never held while gRPC
// runs a call.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "qv/agent/gui/daemon_job.h"
#include "qv/error.h"
#include "qv/listener/accept_loop.h"
#include "qv/mutex.h"
#include "qv/peerowner/peer_owner.h"
#include "service.h"

namespace qv::agent::gui {

class GuiServer {
 public:
  GuiServer(std::shared_ptr<Backend> backend, const GuiOptions& opts);
  ~GuiServer();

  // Opens the listener and starts gRPC. The error reads like
  // "listen tcp 127.0.0.1:31056: bind: address already in use".
  Error Listen();
  int Port() const { return port_; }
  // Accepts and admits connections until Stop.
  void Serve();
  // Ends Serve from another thread without waiting (safe in a
  // cancellation callback).
  void Interrupt() const { wake_.Wake(); }
  // Closes the listener; open connections and running calls are cut off.
  void Stop();

  // Whether the account owning the connection from `peer` (gRPC's peer
  // text) to `local` may be served.
  bool MayCall(const std::string& peer, const peerowner::Endpoint& local) const;

 private:
  void Admit(int conn, const sockaddr_storage& peer);

  const GuiOptions& opts_;
  Service service_;
  qv::Mutex mu_;
  bool stopped_ QV_GUARDED_BY(mu_) = false;
  int listen_fd_ QV_GUARDED_BY(mu_) = -1;
  std::unique_ptr<grpc::Server> server_ QV_GUARDED_BY(mu_);
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  listener::Waker wake_;
  int port_ = 0;
};

}  // namespace qv::agent::gui
