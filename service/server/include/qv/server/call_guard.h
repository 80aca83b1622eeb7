// The two interceptors of the desktop-client server: every unary call is
// checked after its request is decoded, every streaming call before its
// request is read. Reflection calls pass the same check.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <string>

#include "qv/server/token_check.h"

namespace qv::server {

// The refusals, made once and returned as they are.
const grpc::Status& ErrMissingMetadata();  // InvalidArgument "missing metadata"
const grpc::Status& ErrInvalidToken();     // Unauthenticated "invalid token"

class CallGuard {
 public:
  explicit CallGuard(TokenCheck& check) : check_(check) {}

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
};

// Metadata the client itself sent: gRPC's own keys left out.
Metadata ClientMetadata(const grpc::ServerContext& ctx);

}  // namespace qv::server
