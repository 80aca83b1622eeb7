#include "qv/server/call_guard.h"

#include "qv/service/logger.h"

namespace qv::server {
namespace {

bool IsTransportKey(const std::string& key) {
  return key.empty() || key[0] == ':' || key == "user-agent" || key == "te" || key == "content-type" ||
         key.rfind("grpc-", 0) == 0;
}

// How a status error prints: "rpc error: code = Unauthenticated desc = invalid token".
std::string StatusText(const grpc::Status& s) {
  const char* name = s.error_code() == grpc::StatusCode::UNAUTHENTICATED     ? "Unauthenticated"
                     : s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? "ResourceExhausted"
                                                                              : "InvalidArgument";
  return std::string("rpc error: code = ") + name + " desc = " + s.error_message();
}

}  // namespace

const grpc::Status& ErrMissingMetadata() {
  static const grpc::Status s(grpc::StatusCode::INVALID_ARGUMENT, "missing metadata");
  return s;
}

const grpc::Status& ErrInvalidToken() {
  static const grpc::Status s(grpc::StatusCode::UNAUTHENTICATED, "invalid token");
  return s;
}

const grpc::Status& ErrTooManyStreams() {
  static const grpc::Status s(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many streams");
  return s;
}

Metadata ClientMetadata(const grpc::ServerContext& ctx) {
  Metadata md;
  for (const auto& [k, v] : ctx.client_metadata()) {
    std::string key(k.data(), k.size());
    if (IsTransportKey(key)) continue;
    md.emplace(std::move(key), std::string(v.data(), v.size()));
  }
  return md;
}

grpc::Status CallGuard::Valid(grpc::ServerContext* ctx, const std::string& full_method,
                              const std::function<grpc::Status()>& next) {
  // A call that carries none of its own metadata has none to check.
  Metadata md = ClientMetadata(*ctx);
  if (md.empty()) return ErrMissingMetadata();
  std::string peer = ctx->peer();
  if (peer.empty()) return ErrMissingMetadata();
  check_.NoteMethod(full_method, peer);
  if (!check_.Check(md, peer)) {
    QVLOG("{}", StatusText(ErrInvalidToken()));
    return ErrInvalidToken();
  }
  return next();
}

grpc::Status CallGuard::UnaryValid(grpc::ServerContext* ctx, const std::string& full_method,
                                   const std::function<grpc::Status()>& next) {
  return Valid(ctx, full_method, next);
}

bool CallGuard::TakeStream(uid_t account) {
  MutexLock lock(mu_);
  int& mine = per_account_[account];
  if (streams_ >= max_streams_ || mine >= max_per_account_) {
    if (mine == 0) per_account_.erase(account);
    return false;
  }
  ++streams_;
  ++mine;
  return true;
}

void CallGuard::GiveBackStream(uid_t account) {
  MutexLock lock(mu_);
  --streams_;
  if (--per_account_[account] == 0) per_account_.erase(account);
}

grpc::Status CallGuard::StreamValid(grpc::ServerContext* ctx, const std::string& full_method,
                                    const std::function<grpc::Status()>& next) {
  return Valid(ctx, full_method, [&] {
    // The check passed, so the owner is known; should it be gone since, the
    // stream counts against root's share, never against no one's.
    uid_t account = check_.PeerUid(ctx->peer()).value_or(0);
    if (!TakeStream(account)) {
      QVLOG("{} (account {})", StatusText(ErrTooManyStreams()), account);
      return ErrTooManyStreams();
    }
    grpc::Status s = next();
    GiveBackStream(account);
    return s;
  });
}

}  // namespace qv::server
