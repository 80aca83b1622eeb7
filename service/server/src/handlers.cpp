#include "qv/server/handlers.h"

namespace qv::server {

void FrontEndSlot::Publish(quorvane::QuorVaneServer* impl) {
  {
    std::lock_guard lock(mu_);
    impl_.store(impl);
  }
  cv_.notify_all();
}

void FrontEndSlot::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

quorvane::QuorVaneServer* FrontEndSlot::Get() {
  if (auto* p = impl_.load()) return p;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return impl_.load() != nullptr || closed_; });
  return impl_.load();
}

namespace {

const grpc::Status kStopping(grpc::StatusCode::UNAVAILABLE, "service is stopping");

template <class Req, class Elem>
class SplitHandle final : public quorvane::StreamHandle<Elem> {
 public:
  SplitHandle(grpc::ServerContext* ctx, grpc::ServerSplitStreamer<Req, Elem>* s) : ctx_(ctx), s_(s) {}
  bool Send(const Elem& msg) override { return s_->Write(msg); }
  grpc::ServerContext* Context() override { return ctx_; }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerSplitStreamer<Req, Elem>* s_;
};

class QuorVaneService final : public ::server::QuorVane::SplitStreamedService {
 public:
  QuorVaneService(CallGuard& guard, FrontEndSlot& slot) : guard_(guard), slot_(slot) {}

  // Unary: decoded by gRPC first (a bad body ends as INTERNAL before any
  // check); the interceptor sees the operation's name with a capital.
#define QV_UNARY_HANDLER(Op, wire, Req, Rep)                                                      \
  grpc::Status wire(grpc::ServerContext* ctx, const ::server::Req* req, ::server::Rep* rep) override { \
    return guard_.UnaryValid(ctx, "/server.QuorVane/" #Op, [&] {                                  \
      auto* impl = slot_.Get();                                                                   \
      return impl ? impl->Op(ctx, *req, rep) : kStopping;                                         \
    });                                                                                           \
  }
  QV_UNARY_METHODS(QV_UNARY_HANDLER)
#undef QV_UNARY_HANDLER

  // Streams: checked before the request is read; the interceptor sees the
  // wire path.
#define QV_STREAM_HANDLER(Op, wire, Req, Elem)                                                       \
  grpc::Status Streamed##wire(grpc::ServerContext* ctx,                                             \
                              grpc::ServerSplitStreamer<::server::Req, ::server::Elem>* s) override { \
    return guard_.StreamValid(ctx, "/server.QuorVane/" #wire, [&] {                                 \
      ::server::Req req;                                                                             \
      if (!s->Read(&req)) return grpc::Status(grpc::StatusCode::INTERNAL, "failed to receive request"); \
      auto* impl = slot_.Get();                                                                      \
      if (!impl) return kStopping;                                                                   \
      SplitHandle<::server::Req, ::server::Elem> handle(ctx, s);                                     \
      return impl->Op(req, &handle);                                                                 \
    });                                                                                              \
  }
  QV_STREAM_METHODS(QV_STREAM_HANDLER)
#undef QV_STREAM_HANDLER

 private:
  CallGuard& guard_;
  FrontEndSlot& slot_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewQuorVaneService(CallGuard& guard, FrontEndSlot& slot) {
  return std::make_unique<QuorVaneService>(guard, slot);
}

}  // namespace qv::server
