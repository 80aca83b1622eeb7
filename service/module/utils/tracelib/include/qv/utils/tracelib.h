// The route to a host by ICMP echo probes of rising TTL (hop limit for
// IPv6): every probe is sent at once and the answers are collected within
// one window, so a trace costs about the window plus the name lookup. Needs
// raw ICMP sockets (root).
//
// Traces may run in parallel: each has its own socket and an echo
// identifier that no other running trace of the process holds, and keeps
// only the answers that carry it (every raw ICMP socket sees every ICMP
// answer of the host).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/system/system.h"

namespace qv::tracelib {

// The outcome of one probe.
struct Hop {
  std::string Addr;  // who answered; empty when nobody did
  std::string Host;  // never filled (no reverse lookup)
  int64_t AS = 0;    // never filled
  std::chrono::nanoseconds RTT{0};
  bool Final = false;    // an echo reply: the destination answered
  bool Timeout = true;   // no answer (yet)
  bool Down = false;     // a destination-unreachable answer
  qv::Error Error;       // building, sending or setting the TTL failed
};

// The probes of one TTL that answered from one address (or got no answer).
struct MHop {
  std::string Addr;
  std::string Host;
  int64_t AS = 0;
  std::chrono::nanoseconds MinRTT{0}, MaxRTT{0}, AvgRTT{0};
  int Total = 0, Lost = 0, Down = 0;
  bool Final = false;
};

// Echo identifiers of the running traces: each is held by one trace at a
// time. mu_ guards used_; a leaf lock.
class IdentifierPool {
 public:
  // A free identifier (0 to 65534), starting the search at a random one;
  // an error when all are taken or the random source fails.
  Result<uint16_t> Take();
  void Give(uint16_t id);

 private:
  Mutex mu_;
  std::set<uint16_t> used_ QV_GUARDED_BY(mu_);
};
// The process's pool, shared by every trace that is given no other.
IdentifierPool& SharedIdentifiers();

struct TraceOptions {
  // Names to addresses, bounded by its limit (2 s by default).
  system::Resolver resolver = system::SystemResolver();
  // Null: SharedIdentifiers().
  IdentifierPool* ids = nullptr;
};

struct Trace {
  std::string Dest;                   // the destination address traced
  std::vector<std::vector<Hop>> Rows;  // row i: TTL i+1, one Hop per pass
};

// One trace of `host` with max_ttl × passes probes; the rows run up to the
// first one the destination answered (all rows when it never did). Errors:
// the lookup's, "Unable to resolve destination host", the socket's.
Result<Trace> RunPTrace(const std::string& host, std::chrono::nanoseconds window, int max_ttl, int passes,
                        const TraceOptions& options = {});

// Each row's probes grouped by answering address, groups in the order their
// first probe comes.
std::vector<std::vector<MHop>> AggregateMulti(const std::vector<std::vector<Hop>>& rows);

// The trace's text as the network diagnosis shows it (1 s window, 32 hops,
// 3 passes), or "Traceroute error: <error>".
std::string RunTraceHost(const std::string& host, const TraceOptions& options = {});
// The text of a finished trace.
std::string RenderTrace(const std::string& host, const std::string& dest, const std::vector<std::vector<MHop>>& rows,
                        int max_ttl);

// What one received ICMP message says about a probe.
enum class AnswerKind { kEchoReply, kTimeExceeded, kUnreachable };
struct Answer {
  AnswerKind kind;
  uint16_t id;   // the probe's echo identifier
  uint16_t seq;  // the probe's sequence number
};
// Reads a message as a raw socket of `family` hands it over (IPv4 with its
// IP header): an echo reply, or a time-exceeded or destination-unreachable
// message quoting an echo request. nullopt for anything else or too short.
std::optional<Answer> ParseAnswer(int family, const uint8_t* data, size_t len);

}  // namespace qv::tracelib
