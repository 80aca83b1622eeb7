// The coalescer on packets made from the input: mostly segments of a few
// flows that follow each other, with the ways a packet can fail to fit (gaps,
// flags, options, bad checksums, other addresses, bytes that are no packet).
// Every packet must come out exactly once, each flow's packets in order, and
// each large segment must split back into exactly its packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "../tests/tcp_packets.h"
#include "qv/wireguard/tun_offload.h"

namespace {

using namespace qv::tun;
using namespace qv::tun::testing;

std::vector<std::vector<uint8_t>> Packets(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> pkts;
  TcpSpec flows[4];
  for (int f = 0; f < 4; ++f) {
    flows[f].version = f == 3 ? 6 : 4;
    flows[f].sport = static_cast<uint16_t>(40000 + f % 2);  // flows 0 and 2: same ports, other TCP options
    flows[f].tcpOptions = f == 2 ? 12 : 0;
  }
  size_t mss = 100 + (size > 0 ? data[0] : 0) * 5;
  for (size_t i = 1; i + 3 <= size && pkts.size() < 200; i += 3) {
    TcpSpec& s = flows[data[i] & 3];
    uint8_t what = data[i + 1], arg = data[i + 2];
    TcpSpec p = s;
    p.payload = mss;
    switch (what % 16) {
      case 0: p.payload = arg % (mss + 1); break;      // shorter (or empty)
      case 1: p.flags = kAck | kPsh; break;
      case 2: p.flags = arg & 0x3f; break;               // any flags
      case 3: p.seq += arg; break;                       // a gap
      case 4: p.seq -= arg; break;                       // back
      case 5: p.id = static_cast<uint16_t>(p.id + arg); break;
      case 6: p.ttl = arg; break;
      case 7: p.window = arg; break;
      case 8: p.tsval = arg; break;
      case 9: p.ipOptions = 4; break;
      case 10: p.ack += arg; break;
      default: break;
    }
    auto pkt = MakeTcp(p);
    if (what % 16 == 11) pkt[arg % pkt.size()] ^= static_cast<uint8_t>(1 + (arg >> 4));  // anything broken
    if (what % 16 == 12) pkt.resize(arg % pkt.size());                                   // cut short
    pkts.push_back(std::move(pkt));
    s.seq = p.seq + static_cast<uint32_t>(p.payload);
    s.id = static_cast<uint16_t>(p.id + 1);
    s.fill = static_cast<uint8_t>(s.fill + 1);
  }
  return pkts;
}

// Which packets must keep their order: those of the same addresses and the
// same 4 bytes after the IP header (the ports).
std::vector<uint8_t> OrderKey(std::span<const uint8_t> p) {
  if (p.size() >= 24 && p[0] >> 4 == 4) {
    size_t ip = static_cast<size_t>(p[0] & 0x0f) * 4;
    std::vector<uint8_t> k(p.begin() + 12, p.begin() + 20);
    if (p.size() >= ip + 4) k.insert(k.end(), p.begin() + static_cast<long>(ip), p.begin() + static_cast<long>(ip) + 4);
    return k;
  }
  if (p.size() >= 44 && p[0] >> 4 == 6) return std::vector<uint8_t>(p.begin() + 8, p.begin() + 44);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pkts = Packets(data, size);
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  Coalescer c;
  c.Plan(views);
  std::vector<int> seen(pkts.size(), 0);
  std::vector<uint32_t> order;
  for (const CoalescedRun& run : c.Runs()) {
    if (run.count == 0 || run.count > Coalescer::kMaxRun) std::abort();
    for (uint32_t m : c.Members(run)) {
      if (m >= pkts.size() || seen[m]++ != 0) std::abort();
      order.push_back(m);
    }
    if (!CheckRun(c, run, views).empty()) std::abort();
  }
  if (order.size() != pkts.size()) std::abort();
  for (size_t i = 0; i < order.size(); ++i) {
    auto ki = OrderKey(views[order[i]]);
    if (ki.empty()) continue;
    for (size_t j = i + 1; j < order.size(); ++j) {
      if (order[j] < order[i] && OrderKey(views[order[j]]) == ki) std::abort();
    }
  }
  return 0;
}
