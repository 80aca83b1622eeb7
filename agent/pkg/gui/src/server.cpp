/*
 * Accepts TCP connections itself and passes only those owned by root or the console user to gRPC,
 * as open descriptors. Listen opens the socket and starts gRPC, Serve blocks in the accept loop
 * and runs Admit for each connection, and Stop or Interrupt wakes that loop through wake_. MayCall
 * decides at accept and is also the check given to service_ for its calls. One object serves a
 * single run: after Stop, Listen returns an error.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "qv/agent/log/logger.h"
#include "qv/peerowner/peer_owner.h"

namespace qv::agent::gui {
namespace {

Result<int> OpenListener(const std::string& host, int port) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Error::New(where + ": bad address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError(where + ": socket", errno);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a bind failure says the rest
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // close may overwrite errno, so the bind or listen error is saved first.
    int err = errno;
    ::close(fd);
    return ErrnoError(where + ": bind", err);
  }
  return fd;
}

}  // namespace

GuiServer::GuiServer(std::shared_ptr<Backend> backend, const GuiOptions& opts)
    : opts_(opts), service_(std::move(backend), opts, [this](const std::string& peer) {
        // port_ is read when the check runs, since it is still 0 while the constructor runs.
        auto local = peerowner::EndpointOf(opts_.host, port_);
        return local.ok() && MayCall(peer, *local);
      }) {}

GuiServer::~GuiServer() {
  Stop();
  qv::MutexLock lock(mu_);
  // Stop leaves the descriptor open, so a loop that has not yet returned cannot poll a number
  // reused for something else.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

// A peer that cannot be parsed or whose owner cannot be found is refused.
bool GuiServer::MayCall(const std::string& peer, const peerowner::Endpoint& local) const {
  auto remote = peerowner::ParsePeer(peer);
  if (!remote.ok()) return false;
  auto uid = peerowner::SocketOwner(*remote, local);
  if (!uid.ok()) return false;
  if (*uid == 0) return true;
  const std::string name = opts_.user_name ? opts_.user_name(*uid) : peerowner::UserName(*uid);
  const std::string console = opts_.console_user ? opts_.console_user() : peerowner::ConsoleUser();
  // An unknown account and an absent console user can both give an empty name, and without the
  // first test they would compare equal.
  return !name.empty() && name == console;
}

Error GuiServer::Listen() {
  qv::MutexLock lock(mu_);
  if (stopped_) return Error::New("server stopped");
  auto fd = OpenListener(opts_.host, opts_.port);
  if (!fd.ok()) return fd.error();
  listen_fd_ = *fd;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  // With a configured port of 0 the system picks one, so the real number is read back.
  port_ = ntohs(bound.sin_port);

  grpc::ServerBuilder builder;
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  builder.RegisterService(&service_);
  server_ = builder.BuildAndStart();
  if (!server_) return Error::New("listen tcp " + opts_.host + ":" + std::to_string(opts_.port) + ": cannot start server");
  return {};
}

void GuiServer::Admit(int conn, const sockaddr_storage& peer) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string who = peerowner::PeerText(peerowner::EndpointOf(peer));
  if (!MayCall(who, peerowner::EndpointOf(local))) {
    ::close(conn);
    log::GuiLogger().Warn("refused connection from " + who + ": not root or the console user");
    return;
  }
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  {
    qv::MutexLock lock(mu_);
    p.listener_fd = listen_fd_;
  }
  p.fd = conn;
  acceptor_->HandleNewConnection(&p);  // closes the connection once the server is down
}

void GuiServer::Serve() {
  listener::AcceptLoop loop;
  {
    qv::MutexLock lock(mu_);
    if (stopped_ || listen_fd_ < 0) return;
    loop.listenFd = listen_fd_;
  }
  loop.wakeFd = wake_.Fd();
  loop.admit = [this](int conn, const sockaddr_storage& peer) { Admit(conn, peer); };
  loop.pausing = [](const Error& why) { log::GuiLogger().WithError(why).Warn("gui server pausing accept"); };
  if (Error err = loop.Run(); !err.ok()) log::GuiLogger().WithError(err).Error("failed to start gui server");
}

void GuiServer::Stop() {
  qv::MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  wake_.Wake();
  // The deadline is now, so calls still open are cancelled at once. Shutdown waits for their
  // handlers with mu_ held, which works because MayCall does not take that lock.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

}  // namespace qv::agent::gui
