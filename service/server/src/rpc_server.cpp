#include "qv/server/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "qv/listener/live_connections.h"
#include "qv/listener/accept_loop.h"
#include "qv/peerowner/peer_owner.h"
#include "qv/service/logger.h"

namespace qv::server {
namespace {

// At most one line per second about refused connections, with the count of
// those left unsaid, so that a flood cannot fill the log.
class RefusalNote {
 public:
  void Note(const std::string& what) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) {
      unsaid_++;
      return;
    }
    if (unsaid_ > 0) QVLOG("{} more connections refused", unsaid_);
    QVLOG("{}", what);
    last_ = now;
    unsaid_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  long unsaid_ = 0;
};

// Our own IPv4 socket, so that the listener is exactly 127.0.0.1 (gRPC's own
// would be a dual-stack IPv6 socket), and the bind error says why.
Result<int> OpenListener(const std::string& host, int port) {
  std::string where = "listen tcp " + host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Error::New(where + ": bad address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accept never waits
  if (fd < 0) return ErrnoError(where + ": socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(where + ": bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(where, err);
  }
  return fd;
}

}  // namespace

Error RpcServer::Listen(const std::string& host, int port) {
  std::lock_guard lock(mu_);
  if (stopped_) return Error::New("server stopped");
  auto fd = OpenListener(host, port);
  if (!fd.ok()) return fd.error();
  listen_fd_ = *fd;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);

  quorvane_ = NewQuorVaneService(guard_, slot_);
  reflection_ = NewReflectionService(guard_, {"server.QuorVane", "grpc.reflection.v1alpha.ServerReflection"});
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, static_cast<int>(limits_.handshake.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(limits_.idle.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits_.max_streams_per_connection);
  grpc::ResourceQuota quota("quorvane-server");
  quota.SetMaxThreads(limits_.max_threads);
  builder.SetResourceQuota(quota);
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  builder.RegisterService(quorvane_.get());
  builder.RegisterService(reflection_.get());
  server_ = builder.BuildAndStart();
  if (!server_) return Error::New("listen tcp " + host + ":" + std::to_string(port) + ": cannot start server");
  return {};
}

Error RpcServer::Serve() {
  int lfd, wfd;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || listen_fd_ < 0) return {};
    lfd = listen_fd_;
    wfd = wake_.Fd();
  }
  listener::LiveConnections live(limits_.max_connections);
  RefusalNote note;
  listener::AcceptLoop loop;
  loop.listenFd = lfd;
  loop.wakeFd = wfd;
  loop.backoff = {limits_.accept_backoff, limits_.accept_backoff_max};
  loop.admit = [&](int conn, const sockaddr_storage& peer) {
    std::string refusal = Admit(lfd, conn, peer, live);
    if (!refusal.empty()) note.Note(refusal);
  };
  loop.pausing = [](const Error& why) { QVLOG("{}: pausing", why.Text()); };
  Error err = loop.Run();
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  return stopped_ ? Error() : err;
}

std::string RpcServer::Admit(int listen_fd, int conn, const sockaddr_storage& peer, listener::LiveConnections& live) {
  std::string who = peerowner::PeerText(peerowner::EndpointOf(peer));
  if (!guard_.MayConnect(who)) {
    ::close(conn);
    return "refused connection from " + PeerAddress(who) + ": not root or the console user";
  }
  if (!live.Add(conn)) {
    ::close(conn);
    return "refused connection from " + PeerAddress(who) + ": " + std::to_string(limits_.max_connections) +
           " connections open";
  }
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  p.listener_fd = listen_fd;
  p.fd = conn;
  acceptor_->HandleNewConnection(&p);  // closes the connection once the server is down
  return {};
}

void RpcServer::Stop() {
  slot_.Close();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  wake_.Wake();
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

RpcServer::~RpcServer() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace qv::server
