/*
 * Serves the scanning protocol over a unix socket that admits root and the service's own user
 * alone. StartGrpcServer drives a ShieldServer: Listen binds the socket, builds the gRPC server
 * and starts the health thread, then Serve accepts connections itself and hands the admitted ones
 * to gRPC. mu_ guards the start and stop state, health_mu_ the stop flag of the health thread.
 * Stop can run while Serve does, and the destructor calls it too.
 */
#include "qs_service/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qs_config/loggers.h"
#include "qs_service/interceptor.h"
#include "qv/listener/accept_loop.h"
#include "qv/listener/live_connections.h"

namespace qs_service {
namespace {

// Whoever may rename an entry on the way to the socket's folder could swap
// the folder itself: every folder above it (and every link on the way) must
// belong to root or the service's user, and one that others may write needs
// the sticky bit (as /tmp has), which keeps them from renaming our entries.
qv::Error CheckAncestors(const std::string& dir) {
  // PrepareFolder has made sure the folder exists, so realpath can resolve it. The literal path is
  // checked for links and the resolved one for owners and modes, as the two can run through
  // different folders.
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return qv::ErrnoError("resolve " + dir, errno);
  std::string path(real);
  std::free(real);
  auto trusted = [](uid_t uid) { return uid == 0 || uid == ::geteuid(); };
  for (std::string p = dir; ; ) {  // links on the literal path
    struct stat lst {};
    if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && !trusted(lst.st_uid)) {
      return qv::Error::New("socket folder " + dir + ": " + p + " is a link of uid " + std::to_string(lst.st_uid));
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    p.resize(slash);
  }
  while (path.size() > 1) {
    // For /run/qs this visits /run and then /, as the minimum of 1 keeps the leading slash;
    // without it the root would become an empty path. The folder itself is left out because
    // PrepareFolder has checked it.
    path.resize(std::max<size_t>(path.rfind('/'), 1));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return qv::ErrnoError("stat " + path, errno);
    if (!trusted(st.st_uid)) {
      return qv::Error::New("socket folder " + dir + ": " + path + " belongs to uid " + std::to_string(st.st_uid));
    }
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return qv::Error::New("socket folder " + dir + ": " + path + " is writable by others");
    }
  }
  return {};
}

// The socket's folder: created private when missing; an existing one must
// belong to the service's user and be writable by no one else, or another
// user could swap the socket.
qv::Error PrepareFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return qv::ErrnoError("create " + dir, errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return qv::ErrnoError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return qv::Error::New(dir + " is not a folder");
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return qv::Error::New("socket folder " + dir + " must belong to the service's user and be writable by it alone");
  }
  return CheckAncestors(dir);
}

qv::Result<int> BindSocket(const std::string& path) {
  sockaddr_un addr{};
  // The comparison leaves room for the terminating zero: with a sun_path of 108 bytes, 107
  // characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return qv::Error::New("socket path too long: " + path);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto err = PrepareFolder(dir);
  if (!err.ok()) return err;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket left by a killed instance; the pid-file lock says none runs.
    if (!S_ISSOCK(st.st_mode)) return qv::Error::New(path + " exists and is not a socket");
    if (::unlink(path.c_str()) != 0) return qv::ErrnoError("remove stale socket " + path, errno);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return qv::ErrnoError("socket", errno);
  // The socket gets mode 0600 before listen, so no client can connect while the mode left by the
  // umask still holds.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return qv::ErrnoError("listen unix " + path, e);
  }
  return fd;
}

}  // namespace

bool IsAllowedPeer(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

ShieldServer::ShieldServer(ShieldLimits limits)
    : limits_(limits), impl_(std::make_unique<QuorvaneShieldImpl>(limits.max_scans)) {}

// The order matters: Stop tells the health thread to end and shuts gRPC down, then Join makes sure
// that this thread no longer uses server_ or impl_ when the members go. The listening descriptor
// is closed last.
ShieldServer::~ShieldServer() {
  Stop();
  health_.Join();
  if (server_) server_->Wait();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

qv::Error ShieldServer::Listen(const std::string& sock_path) {
  std::lock_guard lock(mu_);
  auto fd = BindSocket(sock_path);
  if (!fd.ok()) return fd.error();
  listen_fd_ = *fd;

  grpc::ServerBuilder builder;
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  // gRPC gets no listening port of its own: connections reach it through acceptor_ alone. With
  // insecure credentials it checks no identity, so the uid check in Serve decides who gets in.
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<GrpcServerLoggingInterceptorFactory>());
  builder.experimental().SetInterceptorCreators(std::move(creators));
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, static_cast<int>(limits_.handshake.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(limits_.idle.count()));
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.RegisterService(impl_.get());
  // Must precede BuildAndStart, or GetHealthCheckService below would return null.
  grpc::EnableDefaultHealthCheckService(true);
  // A quiet connection is pinged after 30 minutes (1800000 ms) and dropped when 10 more pass
  // without an answer. Zero strikes means that a client is not cut off for pinging too often.
  builder.AddChannelArgument("grpc.keepalive_time_ms", 1800000);
  builder.AddChannelArgument("grpc.keepalive_timeout_ms", 600000);
  builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
  builder.AddChannelArgument("grpc.http2.max_pings_without_data", 0);
  builder.AddChannelArgument("grpc.http2.min_ping_interval_without_data_ms", 300000);
  builder.AddChannelArgument("grpc.http2.max_ping_strikes", 0);
  server_ = builder.BuildAndStart();
  if (!server_) return qv::Error::New("cannot start gRPC server on " + sock_path);
  server_->GetHealthCheckService()->SetServingStatus(kServiceName, true);
  health_ = qv::Thread("shield-health", [this] { HealthLoop(); });
  return {};
}

void ShieldServer::HealthLoop() {
  bool serving = true;
  std::unique_lock lock(health_mu_);
  // wait_for returns false when a period passes and true once health_stop_ is set, so the loop
  // polls until Stop. The lock is dropped during the check, so Stop need not wait for the engine's
  // answer.
  while (!health_cv_.wait_for(lock, limits_.health_period, [this] { return health_stop_; })) {
    lock.unlock();
    bool now = !impl_->AntiVirusStuck();
    // Only a change is logged and published; serving starts as true to match the status Listen has
    // set.
    if (now != serving) {
      serving = now;
      auto log = qs_config::Logger(qs_config::kDefaultLoggerName);
      if (serving) {
        log->info("antivirus engine makes progress again: serving");
      } else {
        log->error("antivirus engine is stuck: not serving");
      }
      server_->GetHealthCheckService()->SetServingStatus(kServiceName, serving);
    }
    lock.lock();
  }
}

void ShieldServer::Serve() {
  int lfd, wfd;
  {
    // The descriptors are copied and mu_ is released before the loop runs; holding it would block
    // Stop, which has to take mu_ to wake the loop.
    std::lock_guard lock(mu_);
    if (stopped_ || listen_fd_ < 0) return;
    lfd = listen_fd_;
    wfd = wake_.Fd();
  }
  auto log = qs_config::Logger(qs_config::kDefaultLoggerName);
  qv::listener::LiveConnections live(limits_.max_connections);
  qv::listener::AcceptLoop loop;
  loop.listenFd = lfd;
  loop.wakeFd = wfd;
  loop.admit = [&](int conn, const sockaddr_storage&) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !IsAllowedPeer(cred.uid)) {
      log->warn("refused connection from uid {} pid {}", cred.uid, cred.pid);
      ::close(conn);
      return;
    }
    // Counted after the uid check, so a refused user takes no place. A connection turned away is
    // closed here; one handed over below belongs to gRPC, and closing it here too could hit a
    // reused descriptor.
    if (!live.Add(conn)) {
      log->warn("refused connection from uid {} pid {}: {} connections open", cred.uid, cred.pid,
                limits_.max_connections);
      ::close(conn);
      return;
    }
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = lfd;
    p.fd = conn;
    acceptor_->HandleNewConnection(&p);
  };
  loop.pausing = [&](const qv::Error& why) { log->warn("{}: pausing", why.Text()); };
  if (qv::Error err = loop.Run(); !err.ok()) log->error("failed to serve: {}", err.Text());
}

void ShieldServer::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  wake_.Wake();
  {
    // Set under health_mu_, or the notify could fall between the loop's test of the flag and its
    // wait and go unnoticed until the period ends.
    std::lock_guard health_lock(health_mu_);
    health_stop_ = true;
  }
  health_cv_.notify_all();
  // Calls still running after one second are cancelled; scans notice this through IsCancelled.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

qv::Error StartGrpcServer(const std::string& address) {
  const std::string prefix = "unix://";
  if (!address.starts_with(prefix)) return qv::Error::New("not a unix address: " + address);
  ShieldServer server;
  auto err = server.Listen(address.substr(prefix.size()));
  if (!err.ok()) return err;
  qs_config::Logger(qs_config::kDefaultLoggerName)->info("gRPC server listening on {}", address);
  server.Serve();  // until the process ends
  return {};
}

}  // namespace qs_service
