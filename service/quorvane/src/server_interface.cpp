#include "qv/quorvane/server_interface.h"

namespace qv::quorvane {
namespace {

grpc::Status NotYet(const char* op) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string("method ") + op + " not implemented");
}

}  // namespace

#define QV_DEFINE_UNARY(Op, wire, Req, Rep) \
  grpc::Status QuorVaneServer::Op(grpc::ServerContext*, const ::server::Req&, ::server::Rep*) { return NotYet(#wire); }
QV_UNARY_METHODS(QV_DEFINE_UNARY)
#undef QV_DEFINE_UNARY

#define QV_DEFINE_STREAM(Op, wire, Req, Elem) \
  grpc::Status QuorVaneServer::Op(const ::server::Req&, StreamHandle<::server::Elem>*) { return NotYet(#wire); }
QV_STREAM_METHODS(QV_DEFINE_STREAM)
#undef QV_DEFINE_STREAM

}  // namespace qv::quorvane
