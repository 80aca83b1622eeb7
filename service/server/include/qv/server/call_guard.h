// The two interceptors of the desktop-client server: every unary call is
// checked after its request is decoded, every streaming call before its
// request is read. Reflection calls pass the same check.
#pragma once

#include <grpcpp/grpcpp.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "qv/mutex.h"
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
  // stalled streams always leave threads for other calls, and at most
  // `max_per_account` of them for one account (the owner of the calling
  // socket), so that one client cannot take every stream from the others.
  CallGuard(TokenCheck& check, int max_streams, int max_per_account)
      : check_(check), max_streams_(max_streams), max_per_account_(max_per_account) {}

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
  // Takes a stream for the account; false when a cap is reached.
  bool TakeStream(uid_t account);
  void GiveBackStream(uid_t account);

  TokenCheck& check_;
  const int max_streams_;
  const int max_per_account_;
  Mutex mu_;  // guards the counts; a leaf lock
  int streams_ QV_GUARDED_BY(mu_) = 0;
  std::map<uid_t, int> per_account_ QV_GUARDED_BY(mu_);  // accounts with a stream running
};

// Metadata the client itself sent: gRPC's own keys left out.
Metadata ClientMetadata(const grpc::ServerContext& ctx);

}  // namespace qv::server
