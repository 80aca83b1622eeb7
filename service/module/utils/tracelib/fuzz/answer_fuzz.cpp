// The ICMP answer reader on arbitrary bytes, as either family: short
// messages, quotes too short, foreign identifiers.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "qv/utils/tracelib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int family = (data[0] & 1) ? AF_INET6 : AF_INET;
  auto a = qv::tracelib::ParseAnswer(family, data + 1, size - 1);
  if (a && a->kind != qv::tracelib::AnswerKind::kEchoReply && a->kind != qv::tracelib::AnswerKind::kTimeExceeded &&
      a->kind != qv::tracelib::AnswerKind::kUnreachable)
    __builtin_trap();
  return 0;
}
