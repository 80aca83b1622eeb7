/*
 * Runs one trace from name to finished rows. The calling thread takes an identifier, resolves the
 * host, opens the socket and then reads answers until the window closes, while a second thread
 * sends the probes. The two share only the socket and a locked table; a sequence number carried in
 * each probe and returned in its answer names the table cell it belongs to. The rows are handed
 * out after the sender is joined, and exceptions on the calling thread become error results.
 */
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "qv/mutex.h"
#include "qv/service/logger.h"
#include "qv/thread.h"
#include "qv/utils/icmp.h"
#include "qv/utils/tracelib.h"

namespace qv::tracelib {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadSize = 1500 + 60;  // a message and the IPv4 header before it
// Every raw ICMP socket receives the answers of every trace of the host;
// with many traces at once the default buffer would overflow.
constexpr int kReceiveBuffer = 4 << 20;

// Holds one identifier of the pool for the trace's life.
class Lease {
 public:
  Lease(IdentifierPool& pool, uint16_t id) : pool_(pool), id_(id) {}
  ~Lease() { pool_.Give(id_); }
  // A copy would give the same identifier back twice, the second time perhaps while another trace
  // holds it.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  uint16_t id() const { return id_; }

 private:
  IdentifierPool& pool_;
  uint16_t id_;
};

// The probe table and the send times, shared by the sending task and the
// receiving loop; mu guards both.
struct Table {
  Mutex mu;
  std::vector<std::vector<Hop>> rows QV_GUARDED_BY(mu);
  // Same shape as rows; an empty entry means that the probe has not gone out.
  std::vector<std::vector<std::optional<SteadyClock::time_point>>> sent QV_GUARDED_BY(mu);
};

Error Configure(const icmp::Socket& s, int family) {
  int size = kReceiveBuffer;
  // Root may go past the system's ceiling; otherwise the ceiling holds.
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (family != AF_INET6) return Error();
  int on = 1;
  if (::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0)
    return ErrnoError("setsockopt IPV6_RECVHOPLIMIT", errno);
  if (::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
    return ErrnoError("setsockopt IPV6_RECVPKTINFO", errno);
  icmp6_filter filter;
  // Block everything first, then let three types through, so that other ICMPv6 traffic does not
  // fill the buffer. IPv4 gets no filter here and relies on ParseAnswer to drop the rest.
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(icmp::kUnreachable6, &filter);
  ICMP6_FILTER_SETPASS(icmp::kTimeExceeded6, &filter);
  ICMP6_FILTER_SETPASS(icmp::kEchoReply6, &filter);
  if (::setsockopt(s.fd(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
    return ErrnoError("setsockopt ICMP6_FILTER", errno);
  return Error();
}

Error SetTTL(const icmp::Socket& s, int family, int ttl) {
  int rc = family == AF_INET ? ::setsockopt(s.fd(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl)
                             : ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  if (rc != 0) return ErrnoError(family == AF_INET ? "setsockopt IP_TTL" : "setsockopt IPV6_UNICAST_HOPS", errno);
  return Error();
}

void Send(const icmp::Socket& s, int family, const sockaddr_storage& to, socklen_t to_len, uint16_t id, int max_ttl,
          int passes, Table& table) {
  for (int t = 1; t <= max_ttl; t++) {
    if (Error e = SetTTL(s, family, t); !e.ok()) {
      MutexLock lock(table.mu);
      // The row's probes are not sent: they would leave with the previous TTL and their answers
      // would be booked under the wrong hop.
      for (Hop& h : table.rows[t - 1]) h.Error = e;
      continue;
    }
    for (int r = 0; r < passes; r++) {
      // Numbers the probes pass by pass: with max_ttl 32, TTL 3 in pass 1 gets 2 + 32 = 34.
      // Receive undoes this with 34 % 32 = row 2 and 34 / 32 = pass 1, so both must change
      // together.
      auto seq = static_cast<uint16_t>((t - 1) + max_ttl * r);
      std::vector<uint8_t> pkt = icmp::EchoRequest(family, id, seq);
      {
        MutexLock lock(table.mu);
        // Stored before sendto, because the answer may be read before sendto returns and Receive
        // drops answers without a send time. The lock is released for the call itself, so a slow
        // send does not hold up the receiver.
        table.sent[t - 1][r] = SteadyClock::now();
      }
      Error err;
      if (::sendto(s.fd(), pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len) < 0)
        err = ErrnoError("sendto", errno);
      MutexLock lock(table.mu);
      // Sets only this field: the receiver may already have filled in the rest of the hop.
      table.rows[t - 1][r].Error = err;
    }
  }
}

void Receive(const icmp::Socket& s, int family, uint16_t id, int max_ttl, int passes, std::chrono::nanoseconds window,
             Table& table) {
  const auto deadline = SteadyClock::now() + window;
  std::vector<uint8_t> buf(kReadSize);
  const int limit = max_ttl * passes;
  while (true) {
    // Rounded up, so that a last 0.4 ms becomes a 1 ms wait; rounding down would give 0 and end
    // the window early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return;
    pollfd p{s.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // the deadline, or a failed wait
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(s.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // Taken before parsing and locking, so that neither adds to the round-trip time.
    const auto now = SteadyClock::now();
    auto answer = ParseAnswer(family, buf.data(), static_cast<size_t>(n));
    // The limit also keeps the row and pass computed below inside the table, whatever number the
    // message carries.
    if (!answer || answer->id != id || answer->seq >= limit) continue;
    const int row = answer->seq % max_ttl, pass = answer->seq / max_ttl;
    MutexLock lock(table.mu);
    const auto& sent = table.sent[row][pass];
    if (!sent) continue;  // not sent by this trace: an old trace's answer
    Hop& h = table.rows[row][pass];
    h.Addr = icmp::AddressText(from);
    h.RTT = now - *sent;
    h.Timeout = false;
    if (answer->kind == AnswerKind::kEchoReply) h.Final = true;
    if (answer->kind == AnswerKind::kUnreachable) h.Down = true;
  }
}

Result<Trace> Run(const std::string& host, std::chrono::nanoseconds window, int max_ttl, int passes,
                  const TraceOptions& options) {
  // A TTL has one byte, and 65536 probes use the sequence numbers 0 to 65535, all that 16 bits can
  // hold.
  if (max_ttl < 1 || passes < 1 || max_ttl > 255 || max_ttl * passes > 65536)
    return Error("trace: bad probe count");
  IdentifierPool& pool = options.ids ? *options.ids : SharedIdentifiers();
  auto taken = pool.Take();
  if (!taken.ok()) return taken.error();
  // Declared ahead of the socket and therefore destroyed after it; every return from here on gives
  // the identifier back.
  Lease lease(pool, *taken);

  Table table;
  {
    MutexLock lock(table.mu);
    table.rows.assign(static_cast<size_t>(max_ttl), std::vector<Hop>(static_cast<size_t>(passes)));
    table.sent.assign(static_cast<size_t>(max_ttl),
                      std::vector<std::optional<SteadyClock::time_point>>(static_cast<size_t>(passes)));
  }

  auto addrs = options.resolver.Lookup(host);
  if (!addrs.ok()) return addrs.error();
  sockaddr_storage to{};
  socklen_t to_len = 0;
  int family = 0;
  std::string dest;
  for (int want : {AF_INET, AF_INET6}) {
    for (const std::string& a : *addrs) {
      if (want == AF_INET && ::inet_pton(AF_INET, a.c_str(), &reinterpret_cast<sockaddr_in*>(&to)->sin_addr) == 1) {
        to.ss_family = AF_INET;
        to_len = sizeof(sockaddr_in);
      } else if (want == AF_INET6 &&
                 ::inet_pton(AF_INET6, a.c_str(), &reinterpret_cast<sockaddr_in6*>(&to)->sin6_addr) == 1) {
        to.ss_family = AF_INET6;
        to_len = sizeof(sockaddr_in6);
      } else {
        continue;
      }
      family = want;
      dest = a;
      break;
    }
    if (family) break;
  }
  if (!family) return Error("Unable to resolve destination host");

  auto sock = icmp::Open(family, /*fallback=*/false);
  if (!sock.ok()) return sock.error();
  if (Error e = Configure(*sock, family); !e.ok()) return e;

  {
    // Sending runs beside receiving because a round trip ends when its answer is read: if all
    // probes went out first, early answers would wait in the socket and look slow.
    auto sender = Thread::Start("trace-send", [&] { Send(*sock, family, to, to_len, lease.id(), max_ttl, passes, table); });
    if (!sender.ok()) return sender.error().Wrap("trace: sending task");
    Receive(*sock, family, lease.id(), max_ttl, passes, window, table);
  }  // the sending task is joined here

  Trace out;
  out.Dest = dest;
  MutexLock lock(table.mu);
  for (auto& row : table.rows) {
    bool reached = false;
    // Higher TTLs reach the destination too, so a host five hops away answers in rows 5 to 32;
    // only rows 1 to 5 are kept.
    for (const Hop& h : row) reached = reached || (!h.Addr.empty() && h.Final);
    out.Rows.push_back(std::move(row));
    if (reached) break;
  }
  return out;
}

}  // namespace

Result<Trace> RunPTrace(const std::string& host, std::chrono::nanoseconds window, int max_ttl, int passes,
                        const TraceOptions& options) {
  try {
    return Run(host, window, max_ttl, passes, options);
  } catch (const std::exception& e) {
    QVLOGLN("RunPTrace recover:", e.what());
    return Error(std::string("RunPTrace recover: ") + e.what());
  }
}

}  // namespace qv::tracelib
