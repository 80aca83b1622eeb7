// The answer reader, the grouping and the text on fixtures; traces on the
// loopback of a network namespace of the test thread's own.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "qv/endian.h"
#include "qv/thread.h"
#include "qv/utils/icmp.h"
#include "qv/utils/tracelib.h"

namespace qv::tracelib {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// An ICMP message as a raw IPv4 socket hands it over: a 20-byte IP header
// (or longer, with options), then the message.
std::vector<uint8_t> V4(std::vector<uint8_t> msg, size_t ihl_words = 5) {
  std::vector<uint8_t> ip(ihl_words * 4, 0);
  // The high half is the version, the low half the header length in 32-bit words: 5 gives 0x45 and
  // 20 bytes, 6 gives 0x46 and 24.
  ip[0] = static_cast<uint8_t>(0x40 | ihl_words);
  ip[9] = IPPROTO_ICMP;
  ip.insert(ip.end(), msg.begin(), msg.end());
  return ip;
}

// The eight bytes of an echo header: type, code, checksum, then identifier and sequence number in
// network order. Code and checksum stay 0.
std::vector<uint8_t> Echo(uint8_t type, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> m(8, 0);
  m[0] = type;
  StoreBE16(m.data() + 4, id);
  StoreBE16(m.data() + 6, seq);
  return m;
}

// An error message quoting `quoted_ip` header bytes and then the probe's
// echo header, cut to `quote_len` bytes of quote.
std::vector<uint8_t> Quoting(uint8_t type, size_t quoted_ip, uint16_t id, uint16_t seq, size_t quote_len) {
  std::vector<uint8_t> m(8, 0);
  m[0] = type;
  std::vector<uint8_t> quote(quoted_ip, 0);
  // The header length picks the family: 20 bytes is IPv4 with its protocol at byte 9, anything
  // else is taken as IPv6 with its next header at byte 6. ParseAnswer reads the same offsets.
  if (quoted_ip == 20) quote[9] = IPPROTO_ICMP;
  else quote[6] = IPPROTO_ICMPV6;
  auto echo = Echo(quoted_ip == 20 ? 8 : 128, id, seq);
  quote.insert(quote.end(), echo.begin(), echo.end());
  // Cuts or pads with zeros: after a 20-byte header 28 keeps the whole echo header, 27 loses the
  // last byte of the sequence number, and 120 adds 92 zeros.
  quote.resize(quote_len, 0);
  m.insert(m.end(), quote.begin(), quote.end());
  return m;
}

// The message with one byte changed.
std::vector<uint8_t> Protocol(std::vector<uint8_t> msg, size_t at, uint8_t value) {
  // The offset counts from the start of the ICMP message, so 8 + 9 is the protocol byte of a
  // quoted IPv4 header and 8 + 20 the type of the echo behind it.
  msg[at] = value;
  return msg;
}

// The header claims 60 bytes where 20 are.
std::vector<uint8_t> LongHeader(std::vector<uint8_t> b) {
  // 0x4f is version 4 with 15 words, so the claimed header runs past the 28 bytes that an echo
  // message has here.
  b[0] = 0x4f;
  return b;
}

TEST(ParseAnswer, Messages) {
  struct Case {
    const char* name;
    int family;
    std::vector<uint8_t> bytes;
    std::optional<Answer> want;
  };
  // Type 3 is unreachable in IPv4 but time exceeded in IPv6, so the table runs it through both
  // families. The accepted quotes of 28 and 48 bytes are the shortest allowed, and 27 and 47 must
  // fail.
  const Case cases[] = {
      {"v4 echo reply", AF_INET, V4(Echo(0, 0x1234, 7)), Answer{AnswerKind::kEchoReply, 0x1234, 7}},
      {"v4 echo reply after IP options", AF_INET, V4(Echo(0, 0x1234, 7), 6), Answer{AnswerKind::kEchoReply, 0x1234, 7}},
      {"v4 echo request (own probe on loopback)", AF_INET, V4(Echo(8, 0x1234, 7)), std::nullopt},
      {"v4 time exceeded", AF_INET, V4(Quoting(11, 20, 0xfffe, 95, 28)), Answer{AnswerKind::kTimeExceeded, 0xfffe, 95}},
      {"v4 unreachable with a long quote", AF_INET, V4(Quoting(3, 20, 9, 40, 120)), Answer{AnswerKind::kUnreachable, 9, 40}},
      {"v4 quote one byte short", AF_INET, V4(Quoting(11, 20, 9, 1, 27)), std::nullopt},
      {"v4 header only", AF_INET, V4({}), std::nullopt},
      {"v4 message header cut", AF_INET, V4({0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"v4 not an IP header", AF_INET, std::vector<uint8_t>(28, 0), std::nullopt},
      {"v4 header length past the end", AF_INET, LongHeader(V4(Echo(0, 1, 1))), std::nullopt},
      {"v4 redirect", AF_INET, V4(Quoting(5, 20, 9, 1, 28)), std::nullopt},
      {"v4 time exceeded about a UDP datagram", AF_INET, V4(Protocol(Quoting(11, 20, 9, 1, 28), 8 + 9, IPPROTO_UDP)),
       std::nullopt},
      {"v4 time exceeded about an echo reply", AF_INET, V4(Protocol(Quoting(11, 20, 9, 1, 28), 8 + 20, 0)), std::nullopt},
      {"v6 echo reply", AF_INET6, Echo(129, 0xabcd, 3), Answer{AnswerKind::kEchoReply, 0xabcd, 3}},
      {"v6 time exceeded", AF_INET6, Quoting(3, 40, 77, 33, 48), Answer{AnswerKind::kTimeExceeded, 77, 33}},
      {"v6 unreachable", AF_INET6, Quoting(1, 40, 77, 34, 1232), Answer{AnswerKind::kUnreachable, 77, 34}},
      {"v6 quote one byte short", AF_INET6, Quoting(3, 40, 77, 33, 47), std::nullopt},
      {"v6 echo request", AF_INET6, Echo(128, 1, 1), std::nullopt},
      {"v6 unreachable about a TCP segment", AF_INET6, Protocol(Quoting(1, 40, 77, 34, 48), 8 + 6, IPPROTO_TCP),
       std::nullopt},
      {"v6 short", AF_INET6, {129, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"v6 message read as v4", AF_INET, Echo(129, 1, 1), std::nullopt},
      {"other family", AF_UNIX, Echo(0, 1, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseAnswer(c.family, c.bytes.data(), c.bytes.size());
    // Has to stop the test on a mismatch: the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(static_cast<int>(got->kind), static_cast<int>(c.want->kind)) << c.name;
    EXPECT_EQ(got->id, c.want->id) << c.name;
    EXPECT_EQ(got->seq, c.want->seq) << c.name;
  }
}

// A hop as the receiver leaves it after an answer: address and time set, Timeout cleared.
Hop Answered(const std::string& addr, microseconds rtt, bool final = false) {
  Hop h;
  h.Addr = addr;
  h.RTT = rtt;
  h.Timeout = false;
  h.Final = final;
  return h;
}

TEST(AggregateMulti, GroupsByAnsweringAddress) {
  Hop lost;  // Timeout stays set
  Hop failed;
  failed.Error = Error("sendto: network is unreachable");
  Hop down = Answered("10.0.0.9", microseconds(50));
  down.Down = true;
  const std::vector<std::vector<Hop>> rows = {
      // Two routers and one silence: three groups in the order they came.
      {Answered("10.0.0.1", microseconds(300)), lost, Answered("10.0.0.2", microseconds(100))},
      // One router thrice: min, max and mean of the three.
      {Answered("10.0.1.1", microseconds(200)), Answered("10.0.1.1", microseconds(400)),
       Answered("10.0.1.1", microseconds(900))},
      // A send error and a silence share the group without an address.
      {failed, lost, Answered("10.0.2.1", microseconds(10), true)},
      // Unreachable answers count as Down, never towards the times.
      {down, down, Answered("10.0.0.9", microseconds(70))},
  };
  auto got = AggregateMulti(rows);
  ASSERT_EQ(got.size(), 4u);
  ASSERT_EQ(got[0].size(), 3u);
  EXPECT_EQ(got[0][0].Addr, "10.0.0.1");
  EXPECT_EQ(got[0][1].Addr, "");
  EXPECT_EQ(got[0][1].Lost, 1);
  // With every probe of the group lost the mean is never computed and keeps its initial 0.
  EXPECT_EQ(got[0][1].AvgRTT.count(), 0);
  EXPECT_EQ(got[0][2].Addr, "10.0.0.2");

  ASSERT_EQ(got[1].size(), 1u);
  EXPECT_EQ(got[1][0].Total, 3);
  EXPECT_EQ(got[1][0].MinRTT, microseconds(200));
  EXPECT_EQ(got[1][0].MaxRTT, microseconds(900));
  // (200 + 400 + 900) / 3 = 500.
  EXPECT_EQ(got[1][0].AvgRTT, microseconds(500));
  EXPECT_FALSE(got[1][0].Final);

  ASSERT_EQ(got[2].size(), 2u);
  EXPECT_EQ(got[2][0].Addr, "");
  // The failed probe has no address either, so it joins the silent one and both count as lost.
  EXPECT_EQ(got[2][0].Total, 2);
  EXPECT_EQ(got[2][0].Lost, 2);
  EXPECT_TRUE(got[2][1].Final);

  ASSERT_EQ(got[3].size(), 1u);
  EXPECT_EQ(got[3][0].Down, 2);
  EXPECT_EQ(got[3][0].Lost, 0);
  // Had the Down probes' 50 µs been counted, the minimum would be 50.
  EXPECT_EQ(got[3][0].MinRTT, microseconds(70));
  EXPECT_EQ(got[3][0].AvgRTT, std::chrono::nanoseconds(70000 / 3));  // the Down probes stay in the count
}

TEST(RenderTrace, Text) {
  // Twelve rows, so that the last label has two digits and its indent differs from that of a
  // one-digit row.
  std::vector<std::vector<MHop>> rows(12);
  rows[0] = {MHop{"192.168.78.2", "", 0, microseconds(312), microseconds(1500), {}, 3, 0, 0, false}};
  rows[1] = {MHop{"", "", 0, {}, {}, {}, 3, 3, 0, false}};
  rows[11] = {MHop{"172.31.1.2", "", 0, milliseconds(2), milliseconds(2), {}, 2, 0, 0, false},
              MHop{"", "", 0, {}, {}, {}, 1, 1, 0, false}};
  for (size_t i = 2; i < 11; i++) rows[i] = rows[1];
  std::string text = RenderTrace("web.lab.test", "172.31.4.2", rows, 32);
  // The first "3." in the text is the label of row three, as no address or time before it contains
  // that pair; the cut leaves the heading and two rows.
  EXPECT_EQ(text.substr(0, text.find("3.")),
            "traceroute to web.lab.test (172.31.4.2), 32 hops max\n"
            "1. (192.168.78.2) 312µs 1.5ms\n"
            "2.  * * *\n");
  // A second group of a row sits under the first, as wide as the label.
  EXPECT_NE(text.find("12. (172.31.1.2) 2ms 2ms\n     * * *\n"), std::string::npos) << text;
}

TEST(IdentifierPool, HandsOutEachIdentifierOnce) {
  IdentifierPool pool;
  std::set<uint16_t> seen;
  // Drains the pool: 65535 takes must all differ and stay below 65535, which leaves no identifier
  // for the take after the loop.
  for (int i = 0; i < 65535; i++) {
    auto id = pool.Take();
    ASSERT_TRUE(id.ok()) << i;
    ASSERT_LT(*id, 65535);
    ASSERT_TRUE(seen.insert(*id).second) << *id;
  }
  EXPECT_FALSE(pool.Take().ok());
  pool.Give(4711);
  auto again = pool.Take();
  ASSERT_TRUE(again.ok());
  // The only free identifier is the one just given back, so the search must end on it wherever it
  // starts.
  EXPECT_EQ(*again, 4711);
}

// Runs fn on a thread in a fresh network namespace with lo up; false when
// that cannot be made.
bool InNamespace(const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    // unshare moves only the calling thread, so the rest of the test process keeps its network.
    // Threads and child processes started from here, such as the ip command and the trace senders,
    // inherit the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) return;
    if (std::system("ip link set lo up") != 0) return;
    // Set before fn runs: the result says that the namespace was made, not how fn fared. The join
    // below makes the value visible to the caller.
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

TEST(RunPTrace, LoopbackAndFailures) {
  // Placeholders that the lambda overwrites. The checks come after it, once it is known whether
  // there was a namespace to trace in.
  Result<Trace> v4 = Error(), v6 = Error(), name = Error(), literal_only = Error();
  std::vector<std::string> parallel(20);
  bool made = InNamespace([&] {
    v4 = RunPTrace("127.0.0.1", milliseconds(300), 8, 3);
    v6 = RunPTrace("::1", milliseconds(300), 8, 3);
    TraceOptions bad;
    // A lookup that succeeds but yields text neither family can parse, which leads to the "Unable
    // to resolve" error rather than one from the lookup.
    bad.resolver = system::Resolver(system::ResolverOptions{nullptr, milliseconds(500), [](const std::string&) {
                                                               return std::vector<std::string>{"not an address"};
                                                             }, nullptr, ""});
    literal_only = RunPTrace("anything", milliseconds(300), 8, 3, bad);
    // The .invalid domain is reserved and never resolves, so this takes the path where the lookup
    // itself fails.
    name = RunPTrace("no-such-host.invalid", milliseconds(300), 8, 3);
    std::vector<Thread> ts;
    // Twenty traces at once, each writing its own slot, so the vector needs no lock. The threads
    // are joined when ts goes out of scope, before the texts are read.
    for (size_t i = 0; i < parallel.size(); i++)
      ts.emplace_back("trace-test", [&, i] { parallel[i] = RunTraceHost("127.0.0.1"); });
  });
  if (!made) GTEST_SKIP() << "needs CAP_SYS_ADMIN and iproute2 for a network namespace";
  for (auto* t : {&v4, &v6}) {
    ASSERT_TRUE(t->ok()) << t->error().Text();
    ASSERT_EQ((*t)->Rows.size(), 1u);  // the destination answered the first TTL
    // All three passes must have been answered, each by the traced address itself.
    for (const Hop& h : (*t)->Rows[0]) {
      EXPECT_TRUE(h.Final);
      EXPECT_FALSE(h.Timeout);
      EXPECT_EQ(h.Addr, (*t)->Dest);
    }
  }
  EXPECT_EQ(v4->Dest, "127.0.0.1");
  EXPECT_EQ(v6->Dest, "::1");
  ASSERT_FALSE(literal_only.ok());
  EXPECT_EQ(literal_only.error().Text(), "Unable to resolve destination host");
  ASSERT_FALSE(name.ok());
  for (const auto& text : parallel) {
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "traceroute to 127.0.0.1 (127.0.0.1), 32 hops max\n");
    std::string second = text.substr(text.find('\n') + 1);
    EXPECT_EQ(second.rfind("1. (127.0.0.1) ", 0), 0u) << text;
    // One heading and one row: a lost probe would add a "* * *" line. Every socket here also sees
    // the other traces' answers, so this depends on the identifiers keeping them apart.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

}  // namespace
}  // namespace qv::tracelib
