// The server interface of server.QuorVane: one operation per method, named
// as the method with a capital first letter. Operations not overridden
// answer UNIMPLEMENTED.
#pragma once

#include <grpcpp/grpcpp.h>

#include "proto/quorvane.grpc.pb.h"
#include "proto/quorvane.pb.h"
#include "qv/quorvane/methods.h"

namespace qv::quorvane {

// One server-streaming call: Send writes one reply; false once the client
// has gone. Takes one Send at a time.
template <class T>
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
  virtual bool Send(const T& msg) = 0;
  virtual grpc::ServerContext* Context() = 0;
};

using QuorVane_StartNetworkDiagnoseServer = StreamHandle<::server::DiagnoseItemInfo>;
using QuorVane_GetDeviceRuntimeStatsServer = StreamHandle<::server::DeviceRuntimeStats>;
using QuorVane_GetInstallTaskInfoServer = StreamHandle<::server::InstallTaskInfoResponse>;

class QuorVaneServer {
 public:
  virtual ~QuorVaneServer() = default;

#define QV_DECLARE_UNARY(Op, wire, Req, Rep) \
  virtual grpc::Status Op(grpc::ServerContext* ctx, const ::server::Req& req, ::server::Rep* reply);
  QV_UNARY_METHODS(QV_DECLARE_UNARY)
#undef QV_DECLARE_UNARY

#define QV_DECLARE_STREAM(Op, wire, Req, Elem) \
  virtual grpc::Status Op(const ::server::Req& req, StreamHandle<::server::Elem>* stream);
  QV_STREAM_METHODS(QV_DECLARE_STREAM)
#undef QV_DECLARE_STREAM
};

}  // namespace qv::quorvane
