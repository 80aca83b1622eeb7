/*
 * Logs two points of a gRPC call at debug level: the arrival of a request message and the final
 * status before it goes out, with code and message when it is not OK.
 */
#include "qs_service/interceptor.h"

#include "qs_config/loggers.h"

namespace qs_service {

using grpc::experimental::InterceptionHookPoints;

void GrpcServerLoggingInterceptor::Intercept(grpc::experimental::InterceptorBatchMethods* methods) {
  auto log = qs_config::Logger(qs_config::kDefaultLoggerName);
  const char* method = info_->method();
  if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
    log->debug("[{}] [POST_RECV_MESSAGE]", method);
  }
  if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
    grpc::Status st = methods->GetSendStatus();
    if (st.ok()) {
      log->debug("[{}] [PRE_SEND_STATUS] status code: OK", method);
    } else {
      log->debug("[{}] [PRE_SEND_STATUS] status code: {}, error message: {}", method, static_cast<int>(st.error_code()),
                 st.error_message());
    }
  }
  // Has to run on every path, or the intercepted batch would never go on.
  methods->Proceed();
}

}  // namespace qs_service
