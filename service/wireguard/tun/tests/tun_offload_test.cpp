// Splitting the large TCP segments a TUN device with offloads hands over.
#include "qv/wireguard/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "tcp_packets.h"

namespace qv::tun {
namespace {

constexpr uint8_t kFinPsh = 0x09, kAck = 0x10, kCwr = 0x80;

// A TCP packet of `payload` bytes (IPv4 or IPv6), as the kernel would hand a
// large segment over: checksums not filled in.
std::vector<uint8_t> TcpPacket(int version, size_t payload, uint8_t flags) {
  size_t ip = version == 4 ? 20 : 40;
  std::vector<uint8_t> p(ip + 20 + payload);
  if (version == 4) {
    p[0] = 0x45;
    p[4] = 0x12, p[5] = 0x34;  // id
    p[8] = 64, p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  } else {
    p[0] = 0x60;
    p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  }
  uint8_t* t = p.data() + ip;
  t[0] = 0x30, t[1] = 0x39, t[2] = 0x14, t[3] = 0x51;
  t[4] = 0xff, t[5] = 0xff, t[6] = 0xfc, t[7] = 0x00;  // sequence wraps inside the segment
  t[12] = 5 << 4;
  t[13] = static_cast<uint8_t>(flags | kAck);
  for (size_t i = 0; i < payload; ++i) t[20 + i] = static_cast<uint8_t>(i * 7);
  return p;
}

// The checksum of a received TCP packet sums to zero with its pseudo-header.
bool TcpChecksumOk(int version, const uint8_t* p, size_t len) {
  size_t ip = version == 4 ? 20 : 40;
  uint32_t sum = version == 4 ? ChecksumAdd(p + 12, 8, 0) : ChecksumAdd(p + 8, 32, 0);
  sum += 6 + static_cast<uint32_t>(len - ip);
  return ChecksumFold(ChecksumAdd(p + ip, len - ip, sum)) == 0;
}

TEST(TunOffload, LargeTcpSegmentSplitsIntoValidPackets) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    size_t ip = version == 4 ? 20 : 40;
    auto big = TcpPacket(version, 2500, kFinPsh | kCwr);
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.gsoType = version == 4 ? kGsoTcpV4 : kGsoTcpV6;
    h.gsoSize = 1000;
    h.hdrLen = static_cast<uint16_t>(ip + 20);
    h.csumStart = static_cast<uint16_t>(ip);
    h.csumOffset = 16;
    ASSERT_EQ(SegmentCount(h, big.data(), big.size()), 3u);
    size_t payload[] = {1000, 1000, 500};
    for (size_t i = 0; i < 3; ++i) {
      std::vector<uint8_t> out(ip + 20 + 1000);
      size_t n = WriteSegment(h, big.data(), big.size(), i, out.data());
      ASSERT_EQ(n, ip + 20 + payload[i]);
      const uint8_t* t = out.data() + ip;
      if (version == 4) {
        EXPECT_EQ(LoadBE16(out.data() + 2), n);
        EXPECT_EQ(LoadBE16(out.data() + 4), 0x1234 + i);
        EXPECT_EQ(ChecksumFold(ChecksumAdd(out.data(), 20, 0)), 0);
      } else {
        EXPECT_EQ(LoadBE16(out.data() + 4), n - 40);
      }
      EXPECT_EQ(LoadBE32(t + 4), static_cast<uint32_t>(0xfffffc00u + 1000 * i));
      EXPECT_EQ(t[13] & kFinPsh, i == 2 ? kFinPsh : 0);
      EXPECT_EQ(t[13] & kCwr, i == 0 ? kCwr : 0);
      EXPECT_EQ(t[13] & kAck, kAck);
      EXPECT_EQ(t[20], static_cast<uint8_t>(i * 1000 * 7));
      EXPECT_TRUE(TcpChecksumOk(version, out.data(), n));
      // Left partial, completed later: the same packet.
      std::vector<uint8_t> later(out.size());
      PartialChecksum left;
      ASSERT_EQ(WriteSegment(h, big.data(), big.size(), i, later.data(), &left), n);
      EXPECT_EQ(left.start, ip);
      EXPECT_EQ(left.offset, 16);
      CompleteChecksum(later.data(), n, left);
      EXPECT_EQ(later, out);
    }
  }
}

// The sum against the plain definition (big-endian 16-bit words, an odd
// last byte padded with zero), for every length and alignment of a buffer
// of random bytes, one of all 0xff bytes and with a carried-in sum, in each
// form the sum comes in.
TEST(TunOffload, ChecksumSumMatchesTheDefinition) {
  auto plain = [](const uint8_t* p, size_t len, uint32_t sum) {
    uint64_t acc = sum;
    for (size_t i = 0; i < len; i += 2) acc += (uint32_t{p[i]} << 8) | (i + 1 < len ? p[i + 1] : 0);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint32_t>(acc);
  };
  std::vector<uint8_t> random(300), ones(300, 0xff);
  using Sum = uint32_t (*)(const uint8_t*, size_t, uint32_t);
  const std::pair<const char*, Sum> forms[] = {
      {"widest", ChecksumAdd}, {"baseline", ChecksumAddBaseline}, {"portable", ChecksumAddPortable}};
  uint32_t x = 12345;
  for (auto& b : random) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  for (const auto* buf : {&random, &ones}) {
    for (size_t at = 0; at < 8; ++at) {
      for (size_t len = 0; len + at <= buf->size(); ++len) {
        for (uint32_t sum : {0u, 0x1234u, 0x2fffeu}) {
          for (auto [name, form] : forms) {
            ASSERT_EQ(form(buf->data() + at, len, sum), plain(buf->data() + at, len, sum))
                << name << " at " << at << " len " << len << " sum " << sum;
          }
        }
      }
    }
  }
}

TEST(TunOffload, PartialChecksumIsCompleted) {
  auto p = TcpPacket(4, 33, 0);
  // The kernel leaves the pseudo-header sum in the field.
  uint32_t pseudo = ChecksumAdd(p.data() + 12, 8, 0) + 6 + static_cast<uint32_t>(p.size() - 20);
  uint16_t partial = static_cast<uint16_t>(~ChecksumFold(pseudo));
  StoreBE16(&p[36], partial);
  VnetHeader h;
  h.flags = kNeedsChecksum;
  h.csumStart = 20;
  h.csumOffset = 16;
  ASSERT_EQ(SegmentCount(h, p.data(), p.size()), 1u);
  std::vector<uint8_t> out(p.size());
  ASSERT_EQ(WriteSegment(h, p.data(), p.size(), 0, out.data()), p.size());
  EXPECT_TRUE(TcpChecksumOk(4, out.data(), out.size()));
  // Or left as it is, for the caller.
  std::vector<uint8_t> later(p.size());
  PartialChecksum left;
  ASSERT_EQ(WriteSegment(h, p.data(), p.size(), 0, later.data(), &left), p.size());
  EXPECT_EQ(later, p);
  EXPECT_EQ(left.start, 20);
  EXPECT_EQ(left.offset, 16);
  CompleteChecksum(later.data(), later.size(), left);
  EXPECT_EQ(later, out);
  // A field that does not fit the packet is left alone.
  CompleteChecksum(later.data(), later.size(), PartialChecksum{20, 200});
  EXPECT_EQ(later, out);
}

// A UDP checksum that sums to zero goes out as 0xffff: zero would say the
// datagram has none (and over IPv6 get it dropped).
TEST(TunOffload, ZeroUdpChecksumIsSentAsAllOnes) {
  std::vector<uint8_t> p(40 + 8 + 6, 0);
  p[0] = 0x60;
  StoreBE16(&p[4], 8 + 6);
  p[6] = 17;
  p[7] = 64;
  p[23] = 1;  // source ::1, destination ::2
  p[39] = 2;
  StoreBE16(&p[40], 5353);
  StoreBE16(&p[42], 53);
  StoreBE16(&p[44], 8 + 6);
  uint32_t pseudo = ChecksumAdd(&p[8], 32, 0) + 17 + 8 + 6;
  StoreBE16(&p[46], static_cast<uint16_t>(~ChecksumFold(pseudo)));
  // A payload word that brings the whole sum to 0xffff (a checksum of 0).
  uint32_t rest = 0xffff - (0xffff & ~ChecksumFold(ChecksumAdd(&p[40], p.size() - 40, 0)));
  StoreBE16(&p[48], static_cast<uint16_t>(rest));
  ASSERT_EQ(ChecksumFold(ChecksumAdd(&p[40], p.size() - 40, 0)), 0);
  CompleteChecksum(p.data(), p.size(), PartialChecksum{40, 6});
  EXPECT_EQ(LoadBE16(&p[46]), 0xffff);
}

TEST(TunOffload, HeaderThatDisagreesWithThePacketDropsIt) {
  auto v4 = TcpPacket(4, 100, 0);
  VnetHeader tcp6;
  tcp6.gsoType = kGsoTcpV6;
  tcp6.gsoSize = 50;
  EXPECT_EQ(SegmentCount(tcp6, v4.data(), v4.size()), 0u);  // family
  VnetHeader noSize;
  noSize.gsoType = kGsoTcpV4;
  EXPECT_EQ(SegmentCount(noSize, v4.data(), v4.size()), 0u);
  VnetHeader udp;
  udp.gsoType = 5;
  udp.gsoSize = 50;
  EXPECT_EQ(SegmentCount(udp, v4.data(), v4.size()), 0u);
  VnetHeader sumPast;
  sumPast.flags = kNeedsChecksum;
  sumPast.csumStart = static_cast<uint16_t>(v4.size());
  EXPECT_EQ(SegmentCount(sumPast, v4.data(), v4.size()), 0u);
  VnetHeader ok;
  ok.gsoType = kGsoTcpV4;
  ok.gsoSize = 50;
  EXPECT_EQ(SegmentCount(ok, v4.data(), 30), 0u);  // cut inside the TCP header
}


// ---- the write side: joining received segments ----

namespace coalesce {

using namespace qv::tun::testing;

// A flow's next segment: sequence and id follow the previous one.
struct Flow {
  TcpSpec s;
  std::vector<uint8_t> Next(size_t payload, uint8_t flags = kAck) {
    s.payload = payload;
    s.flags = flags;
    auto p = MakeTcp(s);
    s.seq += static_cast<uint32_t>(payload);
    ++s.id;
    s.fill = static_cast<uint8_t>(s.fill + 13);
    return p;
  }
};

struct Case {
  const char* name;
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<std::vector<uint32_t>> runs;  // members of each run, in write order
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](const char* name, std::vector<std::vector<uint8_t>> pkts, std::vector<std::vector<uint32_t>> runs) {
    cases.push_back({name, std::move(pkts), std::move(runs)});
  };
  {
    Flow f;
    add("in order", {f.Next(1000), f.Next(1000), f.Next(1000), f.Next(1000)}, {{0, 1, 2, 3}});
  }
  {
    Flow f;
    add("last shorter with PSH", {f.Next(1000), f.Next(1000), f.Next(300, kAck | kPsh)}, {{0, 1, 2}});
  }
  {
    Flow f;
    add("a shorter one ends the run", {f.Next(1000), f.Next(500), f.Next(1000)}, {{0, 1}, {2}});
  }
  {
    Flow f;
    add("PSH ends the run", {f.Next(1000), f.Next(1000, kAck | kPsh), f.Next(1000), f.Next(1000)}, {{0, 1}, {2, 3}});
  }
  {
    Flow f;
    auto a = f.Next(1000), b = f.Next(1000), c = f.Next(1000);
    add("out of order", {a, c, b}, {{0}, {1}, {2}});
    add("a packet again starts a run of its own", {a, b, b, c}, {{0, 1}, {2, 3}});
  }
  {
    Flow f;
    add("FIN and SYN are written alone", {f.Next(1000), f.Next(1000), f.Next(0, kAck | kFin), f.Next(0, kSyn)},
        {{0, 1}, {2}, {3}});
  }
  {
    Flow f;
    add("pure acknowledgments are written alone", {f.Next(0), f.Next(0)}, {{0}, {1}});
  }
  {
    Flow f;
    f.s.ipOptions = 4;
    add("IPv4 options", {f.Next(1000), f.Next(1000)}, {{0}, {1}});
  }
  {
    Flow f;
    f.s.version = 6;
    add("IPv6", {f.Next(1200), f.Next(1200), f.Next(1200), f.Next(10)}, {{0, 1, 2, 3}});
  }
  {
    Flow f;
    f.s.tcpOptions = 12;
    auto a = f.Next(1000), b = f.Next(1000);
    f.s.tsval = 9;
    auto c = f.Next(1000);
    add("equal TCP options join, others not", {a, b, c}, {{0, 1}, {2}});
  }
  {
    Flow a, b;
    b.s.sport = 40001;
    Flow v6;
    v6.s.version = 6;
    add("mixed flows keep each flow's order",
        {a.Next(1000), b.Next(1000), a.Next(1000), v6.Next(1000), b.Next(1000), a.Next(1000), v6.Next(1000)},
        {{0, 2, 5}, {1, 4}, {3, 6}});
  }
  {
    Flow a, b;
    b.s.sport = 40001;
    auto a0 = a.Next(1000), a1 = a.Next(1000), syn = b.Next(0, kSyn), a2 = a.Next(1000);
    add("a packet that fits nothing ends its addresses' runs", {a0, a1, syn, a2}, {{0, 1}, {2}, {3}});
  }
  {
    Flow f;
    auto a = f.Next(1000);
    f.s.ttl = 63;
    auto b = f.Next(1000);
    f.s.ttl = 64;
    ++f.s.id;  // a gap in the ids
    auto c = f.Next(1000);
    f.s.window = 1024;
    auto d = f.Next(1000);
    add("TTL, id and window must follow", {a, b, c, d}, {{0}, {1}, {2}, {3}});
  }
  {
    Flow f;
    auto a = f.Next(1000), b = f.Next(1000), c = f.Next(1000), d = f.Next(1000);
    b[b.size() - 1] ^= 1;  // a payload byte: the TCP checksum no longer holds
    add("a bad checksum is left to the kernel", {a, b, c, d}, {{0}, {1}, {2, 3}});
    a[a.size() - 1] ^= 1;
    add("a bad first checksum too", {a, c}, {{0}, {1}});
  }
  {
    Flow f;
    std::vector<std::vector<uint8_t>> pkts;
    for (int i = 0; i < 70; ++i) pkts.push_back(f.Next(1000));
    std::vector<uint32_t> first, rest;
    for (uint32_t i = 0; i < 64; ++i) first.push_back(i);
    for (uint32_t i = 64; i < 70; ++i) rest.push_back(i);
    add("at most 64 packets", pkts, {first, rest});
  }
  {
    Flow f;
    std::vector<std::vector<uint8_t>> pkts;
    for (int i = 0; i < 50; ++i) pkts.push_back(f.Next(1400));
    std::vector<uint32_t> first, rest;
    for (uint32_t i = 0; i < 46; ++i) first.push_back(i);  // 40 + 46 × 1400 fits 65,535
    for (uint32_t i = 46; i < 50; ++i) rest.push_back(i);
    add("at most 64 KiB", pkts, {first, rest});
  }
  add("not IP at all", {std::vector<uint8_t>(30, 0x00), std::vector<uint8_t>(1, 0x45)}, {{0}, {1}});
  return cases;
}

// Each case twice: as the packets come, and with the verdicts of
// SegmentChecksumsValid passed along (what the decryption workers find),
// which must change nothing.
TEST(TunCoalesce, TableOfPackets) {
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const uint8_t>> views(c.pkts.begin(), c.pkts.end());
    std::vector<uint8_t> valid;
    for (auto v : views) valid.push_back(SegmentChecksumsValid(v) ? 1 : 0);
    for (bool known : {false, true}) {
      SCOPED_TRACE(known ? "checked before" : "unchecked");
      Coalescer co;
      co.Plan(views, known ? std::span<const uint8_t>(valid) : std::span<const uint8_t>());
      std::vector<std::vector<uint32_t>> got;
      for (const auto& run : co.Runs()) {
        auto m = co.Members(run);
        got.emplace_back(m.begin(), m.end());
        EXPECT_EQ(CheckRun(co, run, views), "");
      }
      EXPECT_EQ(got, c.runs);
    }
  }
}

// A verdict is taken as it is: the packets are not summed again (a packet
// marked sound joins even where its bytes no longer match its checksum).
TEST(TunCoalesce, PacketsFoundSoundAreNotSummedAgain) {
  Flow f;
  std::vector<std::vector<uint8_t>> pkts;
  for (int i = 0; i < 3; ++i) pkts.push_back(f.Next(1000));
  pkts[1].back() ^= 1;
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  EXPECT_FALSE(SegmentChecksumsValid(views[1]));
  Coalescer co;
  co.Plan(views);
  EXPECT_EQ(co.Runs().size(), 3u);  // each alone
  const uint8_t valid[] = {1, 1, 1};
  co.Plan(views, valid);
  ASSERT_EQ(co.Runs().size(), 1u);
  EXPECT_EQ(co.Runs()[0].count, 3u);
}

// A run that its flow's next full segment could still join is open when
// the batch ends (it may wait for the next batch); one that PSH, a shorter
// segment, the packet count or the size limit ended is not.
TEST(TunCoalesce, RunsStillOpenAtTheEnd) {
  struct OpenCase {
    const char* name;
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<bool> open;  // per run, in write order
  };
  std::vector<OpenCase> cases;
  {
    Flow f;
    cases.push_back({"full segments", {f.Next(1000), f.Next(1000), f.Next(1000)}, {true}});
  }
  {
    Flow f;
    cases.push_back({"one full segment", {f.Next(1000)}, {true}});
  }
  {
    Flow f;
    cases.push_back({"ended by PSH", {f.Next(1000), f.Next(1000, kAck | kPsh)}, {false}});
  }
  {
    Flow f;
    cases.push_back({"a lone PSH", {f.Next(1000, kAck | kPsh)}, {false}});
  }
  {
    Flow f;
    cases.push_back({"ended by a shorter one, then a new run", {f.Next(1000), f.Next(500), f.Next(1000)}, {false, true}});
  }
  {
    Flow f;
    cases.push_back({"pure acknowledgments", {f.Next(0), f.Next(0)}, {false, false}});
  }
  {
    Flow f;
    cases.push_back({"FIN ends its addresses' run", {f.Next(1000), f.Next(1000), f.Next(0, kAck | kFin)}, {false, false}});
  }
  {
    Flow f;
    std::vector<std::vector<uint8_t>> pkts;
    for (int i = 0; i < 64; ++i) pkts.push_back(f.Next(100));
    cases.push_back({"64 packets", pkts, {false}});
    pkts.push_back(f.Next(100));
    cases.push_back({"64 packets and one more", pkts, {false, true}});
  }
  {
    Flow f;
    std::vector<std::vector<uint8_t>> pkts;
    for (int i = 0; i < 45; ++i) pkts.push_back(f.Next(1400));
    cases.push_back({"room for one more segment", pkts, {true}});
    pkts.push_back(f.Next(1400));
    cases.push_back({"no room for another segment", pkts, {false}});
  }
  {
    Flow a, b;
    b.s.sport = 40001;
    cases.push_back({"two flows", {a.Next(1000), b.Next(1000), a.Next(1000), b.Next(500)}, {true, false}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const uint8_t>> views(c.pkts.begin(), c.pkts.end());
    Coalescer co;
    co.Plan(views);
    std::vector<bool> got;
    for (const auto& run : co.Runs()) got.push_back(run.open);
    EXPECT_EQ(got, c.open);
  }
}

TEST(TunCoalesce, LargeSegmentHeader) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    Flow f;
    f.s.version = version;
    f.s.tcpOptions = 12;
    std::vector<std::vector<uint8_t>> pkts = {f.Next(1000), f.Next(1000), f.Next(10, kAck | kPsh)};
    std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
    Coalescer co;
    co.Plan(views);
    ASSERT_EQ(co.Runs().size(), 1u);
    const VnetHeader& h = co.Runs()[0].header;
    size_t ip = version == 4 ? 20 : 40;
    EXPECT_EQ(h.flags, kNeedsChecksum);
    EXPECT_EQ(h.gsoType, version == 4 ? kGsoTcpV4 : kGsoTcpV6);
    EXPECT_EQ(h.gsoSize, 1000);
    EXPECT_EQ(h.hdrLen, ip + 32);
    EXPECT_EQ(h.csumStart, ip);
    EXPECT_EQ(h.csumOffset, 16);
    auto big = Merged(co, co.Runs()[0], views);
    EXPECT_EQ(big.size(), ip + 32 + 2010);
    EXPECT_EQ(big[ip + 13], kAck | kPsh);  // the last one's PSH
    EXPECT_EQ(LoadBE32(&big[ip + 4]), 1000u);  // the first one's sequence
    uint8_t wire[kVnetHeaderSize];
    StoreVnetHeader(h, wire);
    VnetHeader back = ParseVnetHeader(wire);
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
  }
}

}  // namespace coalesce

}  // namespace
}  // namespace qv::tun
