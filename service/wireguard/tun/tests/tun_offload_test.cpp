// Splitting the large TCP segments a TUN device with offloads hands over.
#include "qv/wireguard/tun_offload.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::tun {
namespace {

constexpr uint8_t kFinPsh = 0x09, kAck = 0x10, kCwr = 0x80;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t{Be16(p)} << 16 | Be16(p + 2); }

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
        EXPECT_EQ(Be16(out.data() + 2), n);
        EXPECT_EQ(Be16(out.data() + 4), 0x1234 + i);
        EXPECT_EQ(ChecksumFold(ChecksumAdd(out.data(), 20, 0)), 0);
      } else {
        EXPECT_EQ(Be16(out.data() + 4), n - 40);
      }
      EXPECT_EQ(Be32(t + 4), static_cast<uint32_t>(0xfffffc00u + 1000 * i));
      EXPECT_EQ(t[13] & kFinPsh, i == 2 ? kFinPsh : 0);
      EXPECT_EQ(t[13] & kCwr, i == 0 ? kCwr : 0);
      EXPECT_EQ(t[13] & kAck, kAck);
      EXPECT_EQ(t[20], static_cast<uint8_t>(i * 1000 * 7));
      EXPECT_TRUE(TcpChecksumOk(version, out.data(), n));
    }
  }
}

TEST(TunOffload, PartialChecksumIsCompleted) {
  auto p = TcpPacket(4, 33, 0);
  // The kernel leaves the pseudo-header sum in the field.
  uint32_t pseudo = ChecksumAdd(p.data() + 12, 8, 0) + 6 + static_cast<uint32_t>(p.size() - 20);
  uint16_t partial = static_cast<uint16_t>(~ChecksumFold(pseudo));
  p[36] = static_cast<uint8_t>(partial >> 8), p[37] = static_cast<uint8_t>(partial);
  VnetHeader h;
  h.flags = kNeedsChecksum;
  h.csumStart = 20;
  h.csumOffset = 16;
  ASSERT_EQ(SegmentCount(h, p.data(), p.size()), 1u);
  std::vector<uint8_t> out(p.size());
  ASSERT_EQ(WriteSegment(h, p.data(), p.size(), 0, out.data()), p.size());
  EXPECT_TRUE(TcpChecksumOk(4, out.data(), out.size()));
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

}  // namespace
}  // namespace qv::tun
