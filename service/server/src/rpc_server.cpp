#include "qv/server/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qv::server {
namespace {

// gRPC does not say why a bind failed; a plain bind first gives the reason,
// and catches a port held with SO_REUSEPORT by another process.
Error ProbeBind(const std::string& host, int port) {
  std::string where = "listen tcp " + host + ":" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(where + ": socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return Error::New(where + ": bad address");
  }
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError(where + ": bind", err);
  return {};
}

}  // namespace

Error RpcServer::Listen(const std::string& host, int port) {
  std::lock_guard lock(mu_);
  if (stopped_) return Error::New("server stopped");
  if (port != 0) {
    if (Error e = ProbeBind(host, port)) return e;
  }
  quorvane_ = NewQuorVaneService(guard_, slot_);
  reflection_ = NewReflectionService(guard_, {"server.QuorVane", "grpc.reflection.v1alpha.ServerReflection"});
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(host + ":" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(quorvane_.get());
  builder.RegisterService(reflection_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return Error::New("listen tcp " + host + ":" + std::to_string(port) + ": bind: address already in use");
  }
  return {};
}

void RpcServer::Wait() {
  grpc::Server* s = nullptr;
  {
    std::lock_guard lock(mu_);
    s = server_.get();
  }
  if (s) s->Wait();
}

void RpcServer::Stop() {
  slot_.Close();
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

}  // namespace qv::server
