// Logs every received request and every sent status of the scanning service
// at debug level; never changes a call.
#pragma once

#include <grpcpp/support/server_interceptor.h>

namespace qs_service {

class GrpcServerLoggingInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit GrpcServerLoggingInterceptor(grpc::experimental::ServerRpcInfo* info) : info_(info) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override;

 private:
  grpc::experimental::ServerRpcInfo* info_;
};

class GrpcServerLoggingInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new GrpcServerLoggingInterceptor(info);
  }
};

}  // namespace qs_service
