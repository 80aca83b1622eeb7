// TCP packets with sound headers and checksums, and the check that a
// coalesced run stands for exactly its packets; shared by the offload tests
// and the coalescer's fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "qv/endian.h"
#include "qv/wireguard/tun_offload.h"

namespace qv::tun::testing {

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

struct TcpSpec {
  int version = 4;
  uint16_t sport = 40000, dport = 5201;
  uint32_t seq = 1000, ack = 77;
  uint16_t id = 1, window = 512;
  uint8_t flags = kAck, ttl = 64;
  size_t payload = 1000;
  size_t tcpOptions = 0;  // bytes, a multiple of 4 (NOPs, the last a timestamp-like word)
  size_t ipOptions = 0;   // IPv4 only, a multiple of 4
  uint8_t fill = 0;       // payload bytes start from here
  uint8_t tsval = 0;      // the options' last word
};

inline std::vector<uint8_t> MakeTcp(const TcpSpec& s) {
  size_t ip = s.version == 4 ? 20 + s.ipOptions : 40;
  size_t tcp = 20 + s.tcpOptions;
  std::vector<uint8_t> p(ip + tcp + s.payload);
  if (s.version == 4) {
    p[0] = static_cast<uint8_t>(0x40 | ip / 4);
    StoreBE16(&p[2], static_cast<uint16_t>(p.size()));
    StoreBE16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = s.ttl, p[9] = 6;
    p[12] = 10, p[13] = 9, p[15] = 2, p[16] = 10, p[17] = 9, p[19] = 1;
    for (size_t i = 20; i < ip; ++i) p[i] = 1;  // NOP options
    StoreBE16(&p[10], ChecksumFold(ChecksumAdd(p.data(), ip, 0)));
  } else {
    p[0] = 0x60;
    StoreBE16(&p[4], static_cast<uint16_t>(p.size() - 40));
    p[6] = 6, p[7] = s.ttl;
    p[8] = 0xfd, p[23] = 2, p[24] = 0xfd, p[39] = 1;
  }
  uint8_t* t = &p[ip];
  StoreBE16(t, s.sport);
  StoreBE16(t + 2, s.dport);
  StoreBE32(t + 4, s.seq);
  StoreBE32(t + 8, s.ack);
  t[12] = static_cast<uint8_t>(tcp / 4 << 4);
  t[13] = s.flags;
  StoreBE16(t + 14, s.window);
  for (size_t i = 20; i < tcp; ++i) t[i] = i + 4 < tcp ? 1 : s.tsval;
  for (size_t i = 0; i < s.payload; ++i) t[tcp + i] = static_cast<uint8_t>(s.fill + i * 7);
  uint32_t pseudo = s.version == 4 ? ChecksumAdd(&p[12], 8, 0) : ChecksumAdd(&p[8], 32, 0);
  pseudo += 6 + static_cast<uint32_t>(tcp + s.payload);
  StoreBE16(t + 16, ChecksumFold(ChecksumAdd(t, tcp + s.payload, pseudo)));
  return p;
}

// The large segment of a run: its headers, then each member's payload.
inline std::vector<uint8_t> Merged(const Coalescer& c, const CoalescedRun& run,
                                   std::span<const std::span<const uint8_t>> pkts) {
  std::vector<uint8_t> out(Coalescer::kMaxHeaders);
  size_t hdr = c.WriteHeaders(run, pkts, out.data());
  out.resize(hdr);
  for (uint32_t m : c.Members(run)) out.insert(out.end(), pkts[m].begin() + static_cast<long>(hdr), pkts[m].end());
  return out;
}

// "" when the run's large segment, split again as the kernel would, gives
// back exactly its packets, and its checksum left to the kernel comes out
// right; else what differs.
inline std::string CheckRun(const Coalescer& c, const CoalescedRun& run,
                            std::span<const std::span<const uint8_t>> pkts) {
  auto members = c.Members(run);
  if (run.count < 2) return "";
  const VnetHeader& h = run.header;
  auto big = Merged(c, run, pkts);
  if (SegmentCount(h, big.data(), big.size()) != run.count) return "segment count";
  std::vector<uint8_t> out(big.size());
  for (size_t i = 0; i < members.size(); ++i) {
    size_t n = WriteSegment(h, big.data(), big.size(), i, out.data());
    auto want = pkts[members[i]];
    if (n != want.size() || std::memcmp(out.data(), want.data(), n) != 0) return "packet " + std::to_string(i);
  }
  VnetHeader whole = h;
  whole.gsoType = kGsoNone;
  size_t n = WriteSegment(whole, big.data(), big.size(), 0, out.data());
  size_t ip = h.csumStart;
  uint32_t pseudo = ip == 20 ? ChecksumAdd(&out[12], 8, 0) : ChecksumAdd(&out[8], 32, 0);
  pseudo += 6 + static_cast<uint32_t>(n - ip);
  if (ChecksumFold(ChecksumAdd(&out[ip], n - ip, pseudo)) != 0) return "large segment's TCP checksum";
  if (ip == 20 && ChecksumFold(ChecksumAdd(out.data(), 20, 0)) != 0) return "large segment's IP checksum";
  return "";
}

}  // namespace qv::tun::testing
