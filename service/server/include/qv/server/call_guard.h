// The two interceptors of the desktop-client server: every unary call is
// checked after its request is decoded, every streaming call before its
// request is read. Reflection calls pass the same check.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <string>

#include "qv/server/token_check.h"

namespace qv::server {

// The refusals, made once and returned as they are.
const grpc::Status& ErrMissingMetadata();  // InvalidArgument "missing metadata"
const grpc::Status& ErrInvalidToken();     // Unauthenticated "invalid token"
const grpc::Status& ErrTooManyStreams();   // ResourceExhausted "too many streams"

class CallGuard {
 public:
  // A stream call holds one of the server's threads while it runs (waiting
  // for its request included): at most `max_streams` run at once, so that
  // stalled streams always leave threads for other calls.
  CallGuard(TokenCheck& check, int max_streams) : check_(check), max_streams_(max_streams) {}

  // The account rule at accept, before gRPC sees the connection.
  bool MayConnect(const std::string& peer) { return check_.CallerMayConnect(peer); }

  // `full_method` is "/server.QuorVane/SetDomain" for unary calls and the
  // wire path ("/server.QuorVane/getDeviceRuntimeStats") for streams.
  grpc::Status UnaryValid(grpc::ServerContext* ctx, const std::string& full_method,
                          const std::function<grpc::Status()>& next);
  grpc::Status StreamValid(grpc::ServerContext* ctx, const std::string& full_method,
                           const std::function<grpc::Status()>& next);

 private:
  grpc::Status Valid(grpc::ServerContext* ctx, const std::string& full_method,
                     const std::function<grpc::Status()>& next);
  TokenCheck& check_;
  const int max_streams_;
  std::atomic<int> streams_{0};
};

// Metadata the client itself sent: gRPC's own keys left out.
Metadata ClientMetadata(const grpc::ServerContext& ctx);

}  // namespace qv::server
