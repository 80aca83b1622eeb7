#include <netinet/in.h>
#include <sys/socket.h>

#include "qv/endian.h"
#include "qv/utils/icmp.h"
#include "qv/utils/tracelib.h"

namespace qv::tracelib {

namespace {

// The quoted datagram: the probe's IP header (20 bytes for IPv4, 40 for
// IPv6; probes carry no options or extension headers) and the first bytes
// of its echo request, whose identifier and sequence number follow the
// type, code and checksum.
constexpr size_t kQuoteMin4 = 28, kQuoteId4 = 24;
constexpr size_t kQuoteMin6 = 48, kQuoteId6 = 44;
// The protocol of the quoted IPv4 header, the next header of the IPv6 one.
constexpr size_t kProto4 = 9, kNext6 = 6;

}  // namespace

std::optional<Answer> ParseAnswer(int family, const uint8_t* data, size_t len) {
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  auto msg = icmp::Strip(family, /*raw=*/true, data, len);
  if (!msg) return std::nullopt;
  const bool v4 = family == AF_INET;
  const uint8_t type = msg->type();
  if (type == (v4 ? icmp::kEchoReply4 : icmp::kEchoReply6)) return Answer{AnswerKind::kEchoReply, msg->id(), msg->seq()};
  AnswerKind kind;
  if (type == (v4 ? icmp::kTimeExceeded4 : icmp::kTimeExceeded6)) {
    kind = AnswerKind::kTimeExceeded;
  } else if (type == (v4 ? icmp::kUnreachable4 : icmp::kUnreachable6)) {
    kind = AnswerKind::kUnreachable;
  } else {
    return std::nullopt;
  }
  const uint8_t* quote = msg->data + icmp::kHeaderLen;
  const size_t quote_len = msg->len - icmp::kHeaderLen;
  const size_t need = v4 ? kQuoteMin4 : kQuoteMin6;
  const size_t at = v4 ? kQuoteId4 : kQuoteId6;
  if (quote_len < need) return std::nullopt;
  // Only a quoted echo request can be a probe: an error about another
  // program's UDP or TCP datagram may hold anything at the same offsets.
  const bool echo = v4 ? quote[kProto4] == IPPROTO_ICMP && quote[at - 4] == icmp::kEchoRequest4
                       : quote[kNext6] == IPPROTO_ICMPV6 && quote[at - 4] == icmp::kEchoRequest6;
  if (!echo) return std::nullopt;
  return Answer{kind, LoadBE16(quote + at), LoadBE16(quote + at + 2)};
}

}  // namespace qv::tracelib
