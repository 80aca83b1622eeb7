/*
 * Tests BuildAnswer on raw IPv4/UDP/DNS packets that Build assembles and Parse reads back, then
 * runs the same query through a device on the in-memory TUN. A mapped name is answered locally,
 * while other queries come back either as an error or as a success with answered false. The global
 * operator new is replaced so that the last test can bound the largest single allocation made
 * during a call. Debug lines from the direct BuildAnswer calls gather in g_debug, which one test
 * searches.
 */
#include "qv/wireguard/dns_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "data_fixture.h"
#include "qv/endian.h"

// The largest single allocation made while armed: a packet of a few bytes
// must never cost memory in proportion to the counts it claims.
static std::atomic<bool> g_watch{false};
static std::atomic<size_t> g_largest{0};
// Replaces the allocator for the whole test binary, so it also sees allocations made inside the
// library under test. Atomics are needed because any thread may allocate while the watch is on.
void* operator new(size_t n) {
  if (g_watch.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
    // has recorded one at least as large.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, but operator new must not, so a zero size asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qv::wireguard::dns {
namespace {

void U16(std::vector<uint8_t>& o, uint16_t v) {
  o.resize(o.size() + 2);
  StoreBE16(o.data() + o.size() - 2, v);
}
// Writes a name as length-prefixed labels closed by a zero byte: "app.corp" becomes 3 app 4 corp
// 0. Labels must stay within DNS's 63 bytes, since the length is not checked here.
void Name(std::vector<uint8_t>& o, const std::string& n) {
  size_t s = 0;
  while (s < n.size()) {
    size_t d = n.find('.', s);
    // The last label has no dot after it and runs to the end; s then passes n.size() and the loop
    // stops.
    if (d == std::string::npos) d = n.size();
    o.push_back(static_cast<uint8_t>(d - s));
    o.insert(o.end(), n.begin() + s, n.begin() + d);
    s = d + 1;
  }
  o.push_back(0);
}

// The defaults describe a plain UDP query to port 53. Tests fill this by position, so the order of
// the fields matters.
struct Query {
  std::vector<std::pair<std::string, uint16_t>> questions;
  uint8_t protocol = 17;
  uint16_t dport = 53;
  bool response = false;
  bool opt = false;
};

// Lays out a 20-byte IPv4 header, an 8-byte UDP header and the DNS message. Both checksums stay
// zero, so only the lengths are consistent.
std::vector<uint8_t> Build(const Query& q) {
  std::vector<uint8_t> dns;
  U16(dns, 0x1234);
  U16(dns, q.response ? 0x8180 : 0x0100);
  U16(dns, static_cast<uint16_t>(q.questions.size()));
  U16(dns, 0);
  U16(dns, 0);
  U16(dns, q.opt ? 1 : 0);
  for (auto& [n, t] : q.questions) {
    Name(dns, n);
    U16(dns, t);
    U16(dns, 1);
  }
  // An OPT record has the root name, type 41, the UDP payload size in the class field, four zero
  // TTL bytes and no data.
  if (q.opt) {
    dns.push_back(0);
    U16(dns, 41);
    U16(dns, 1232);
    U16(dns, 0), U16(dns, 0);
    U16(dns, 0);
  }
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  size_t total = 28 + dns.size();
  StoreBE16(&p[2], static_cast<uint16_t>(total));
  p[8] = 64;
  p[9] = q.protocol;
  inet_pton(AF_INET, "10.0.0.1", &p[12]);
  inet_pton(AF_INET, "10.0.0.53", &p[16]);
  p[20] = 0x14, p[21] = 0xe9;  // 5353
  StoreBE16(&p[22], q.dport);
  size_t ulen = 8 + dns.size();
  StoreBE16(&p[24], static_cast<uint16_t>(ulen));
  p.insert(p.end(), dns.begin(), dns.end());
  return p;
}

// Folded ones' complement sum, not inverted: a block that includes its own correct checksum gives
// 0xffff. Pass a pseudo-header sum as s to check UDP. An odd last byte counts as the high half of
// a word, so 0xab adds 0xab00.
uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += LoadBE16(p + i);
  if (n % 2) s += uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s;
}

const DomainMap kMap = {
    {"app.corp", {"10.1.0.1", "10.1.0.2", "10.1.0.3"}},
    {"seven.corp", {"10.7.0.1", "10.7.0.2", "10.7.0.3", "10.7.0.4", "10.7.0.5", "10.7.0.6", "10.7.0.7"}},
    {"v4.corp", {"10.1.2.3"}},
    {"empty.corp", {}},
};

struct Parsed {
  uint16_t ancount = 0, arcount = 0;
  std::vector<std::vector<uint8_t>> rdata;
  std::vector<uint32_t> ttls;
};

// Reads the answers of an answer packet (names are written uncompressed).
Parsed Parse(const std::vector<uint8_t>& p) {
  Parsed out;
  size_t o = 28;
  auto u16 = [&](size_t at) { return LoadBE16(p.data() + at); };
  uint16_t qd = u16(o + 4);
  out.ancount = u16(o + 6);
  out.arcount = u16(o + 10);
  size_t i = o + 12;
  // Steps from label to label by length byte. A compression pointer would be misread as a length,
  // so this suits uncompressed names only.
  auto skipName = [&] {
    while (p[i] != 0) i += p[i] + 1;
    ++i;
  };
  for (int q = 0; q < qd; ++q) skipName(), i += 4;
  for (int a = 0; a < out.ancount; ++a) {
    skipName();
    // Behind the name come type and class, two bytes each, then the TTL at 4, the data length at 8
    // and the data at 10.
    out.ttls.push_back(LoadBE32(p.data() + i + 4));
    uint16_t len = u16(i + 8);
    out.rdata.emplace_back(p.begin() + i + 10, p.begin() + i + 10 + len);
    i += 10 + len;
  }
  return out;
}

std::vector<std::string> g_debug;
auto Debug = [](const std::string& l) { g_debug.push_back(l); };

TEST(DnsAnswers, MappedNameAnsweredLocallyWithValidPacket) {
  auto query = Build({{{"app.corp", 1}}, 17, 53, false, true});
  auto r = BuildAnswer(query, 4, kMap, Debug);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(r->answered);
  const auto& p = r->packet;
  EXPECT_EQ(Sum(p.data(), 20), 0xffffu) << "IPv4 header checksum";
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 16), std::vector<uint8_t>(query.begin() + 16, query.begin() + 20));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 16, p.begin() + 20), std::vector<uint8_t>(query.begin() + 12, query.begin() + 16));
  EXPECT_EQ(LoadBE16(&p[20]), 53);
  EXPECT_EQ(LoadBE16(&p[22]), 5353);
  EXPECT_EQ(LoadBE16(&p[2]), p.size());
  // The UDP checksum also covers both addresses, the protocol number and the UDP length; Sum folds
  // any carry from this seed.
  uint32_t pseudo = Sum(p.data() + 12, 8) + 17 + (p.size() - 20);
  EXPECT_EQ(Sum(p.data() + 20, p.size() - 20, pseudo), 0xffffu) << "UDP checksum";
  EXPECT_EQ(LoadBE16(&p[28]), 0x1234);
  EXPECT_EQ(p[30] & 0x80, 0x80) << "QR set";
  EXPECT_EQ(p[30] & 0x01, 0x01) << "RD kept";
  Parsed a = Parse(p);
  ASSERT_EQ(a.ancount, 3);
  EXPECT_EQ(a.arcount, 1) << "the query's OPT record comes back";
  EXPECT_EQ(a.rdata[0], (std::vector<uint8_t>{10, 1, 0, 1}));
  EXPECT_EQ(a.rdata[2], (std::vector<uint8_t>{10, 1, 0, 3}));
  EXPECT_EQ(a.ttls, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(r->host, "app.corp");
}

TEST(DnsAnswers, LimitsTypesAndPassThrough) {
  auto seven = BuildAnswer(Build({{{"seven.corp", 1}}}), 4, kMap, Debug);
  ASSERT_TRUE(seven.ok() && seven->answered);
  // Seven addresses are mapped, but an answer carries at most five.
  EXPECT_EQ(Parse(seven->packet).ancount, 5);

  auto aaaa = BuildAnswer(Build({{{"v4.corp", 28}}}), 4, kMap, Debug);
  ASSERT_TRUE(aaaa.ok() && aaaa->answered);
  // A type 28 query for an IPv4 address gets the IPv4-mapped form, ::ffff:10.1.2.3.
  EXPECT_EQ(Parse(aaaa->packet).rdata[0], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}));

  // With error false the call must succeed but leave the query unanswered; with error true it must
  // fail.
  struct Case {
    const char* name;
    Query q;
    int version;
    bool error;
  } passes[] = {
      {"unmapped", {{{"other.corp", 1}}}, 4, false},
      {"one of two unmapped", {{{"app.corp", 1}, {"other.corp", 1}}}, 4, false},
      {"case differs", {{{"App.corp", 1}}}, 4, false},
      {"empty list", {{{"empty.corp", 1}}}, 4, false},
      {"type 65", {{{"app.corp", 65}}}, 4, true},
      {"tcp", {{{"app.corp", 1}}, 6}, 4, false},
      {"other port", {{{"app.corp", 1}}, 17, 5353}, 4, false},
      {"response", {{{"app.corp", 1}}, 17, 53, true}, 4, false},
      {"no question", {{}}, 4, false},
      {"ipv6", {{{"app.corp", 1}}}, 6, false},
      {"bad version", {{{"app.corp", 1}}}, 5, true},
  };
  for (const auto& c : passes) {
    auto r = BuildAnswer(Build(c.q), c.version, kMap, Debug);
    EXPECT_EQ(!r.ok(), c.error) << c.name;
    if (r.ok()) {
      EXPECT_FALSE(r->answered) << c.name;
    }
  }
  EXPECT_NE(std::find(g_debug.begin(), g_debug.end(), "Ip of dns name is nil, dns name: empty.corp"), g_debug.end());
  // Keeps 28 bytes of IP and UDP headers plus the 12-byte DNS header, which still claims one
  // question. The IP length becomes 40 and the UDP length 20, so the missing question is what
  // fails, not a length mismatch.
  auto truncated = Build({{{"app.corp", 1}}});
  truncated.resize(40);
  truncated[2] = 0, truncated[3] = 40;
  truncated[24] = 0, truncated[25] = 20;
  EXPECT_FALSE(BuildAnswer(truncated, 4, kMap, Debug).ok());
}

TEST(DnsAnswers, DeviceWritesTheAnswerIntoTheTun) {
  testing::TestDevice d;
  d->SetSplitDynamicDomain(std::make_shared<const DomainMap>(kMap));
  auto query = Build({{{"app.corp", 1}}});
  auto r = d->DnsProxyProcess(query, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  auto written = d.tun->Written(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(Parse(written[0]).ancount, 3);
  EXPECT_TRUE(d.log->Has("Hijack dns, host is: app.corp"));
  // Without a domain map the same query is no longer answered.
  d->SetSplitDynamicDomain(nullptr);
  EXPECT_FALSE(*d->DnsProxyProcess(query, 4));
}

// Section counts of 65,535 with little or nothing behind them, and names
// that cannot be written back: each gives an error (the query goes on through
// the tunnel) and no allocation grows with the claimed counts.
TEST(DnsAnswers, HostileCountsAndNamesFailWithoutGrowing) {
  // Overwrites the four section counts, at DNS offsets 4 to 10 behind 28 bytes of headers, while
  // just one question follows.
  auto withCounts = [](uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    auto p = Build({{{"app.corp", 1}}});
    StoreBE16(&p[32], qd), StoreBE16(&p[34], an), StoreBE16(&p[36], ns), StoreBE16(&p[38], ar);
    return p;
  };
  // A mapped question, then one record whose name is a 64-byte label.
  auto longLabel = Build({{{"app.corp", 1}}});
  StoreBE16(&longLabel[38], 1);
  longLabel.push_back(64);
  longLabel.insert(longLabel.end(), 64, 'a');
  longLabel.push_back(0);
  // Completes the record with type 1, class 1, a zero TTL in two halves and a zero data length.
  for (int i = 0; i < 5; ++i) U16(longLabel, i == 0 ? 1 : i == 1 ? 1 : 0);
  // Many questions, each a pointer to one 249-character name: small to send,
  // larger than any packet once written out uncompressed.
  std::string longName;
  for (int i = 0; i < 5; ++i) longName += (i ? "." : "") + std::string(49, 'b');
  auto expanding = Build({{{longName, 1}}});
  const uint16_t many = 2000;
  StoreBE16(&expanding[32], many);
  // Each extra question takes 6 bytes, its name a pointer to offset 12, where the first question
  // starts. Written out, each needs 251 + 4 bytes, so 2000 come to 510,000, far over the 65,535 an
  // IPv4 packet can hold.
  for (int i = 1; i < many; ++i) U16(expanding, 0xc000 | 12), U16(expanding, 1), U16(expanding, 1);
  // Both packets grew after Build set their lengths, so the IP and UDP lengths are written again.
  for (auto* p : {&longLabel, &expanding}) {
    StoreBE16(&(*p)[2], static_cast<uint16_t>(p->size()));
    StoreBE16(&(*p)[24], static_cast<uint16_t>(p->size() - 20));
  }
  DomainMap map = kMap;
  // The long name must be mapped, or the query would pass through unanswered before any answer is
  // written.
  map[longName] = {"10.9.9.9"};

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  } cases[] = {
      {"65535 questions", withCounts(65535, 0, 0, 0)},
      {"65535 answers", withCounts(1, 65535, 0, 0)},
      {"65535 authority", withCounts(1, 0, 65535, 0)},
      {"65535 additional", withCounts(1, 0, 0, 65535)},
      {"65535 in every count", withCounts(65535, 65535, 65535, 65535)},
      {"record name not writable", longLabel},
      {"answer longer than a packet", expanding},
  };
  for (const auto& c : cases) {
    g_largest = 0;
    g_watch = true;
    auto r = BuildAnswer(c.packet, 4, map, Debug);
    // Disarmed before the checks, so that allocations by the test framework are not counted.
    g_watch = false;
    EXPECT_FALSE(r.ok()) << c.name;
    // Reserving even 8 bytes for each of 65,535 claimed entries would take 524,280 bytes, twice
    // this limit.
    EXPECT_LT(g_largest.load(), 256u * 1024) << c.name;
  }
}

}  // namespace
}  // namespace qv::wireguard::dns
