#include "qv/wireguard/tun_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "qv/endian.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv::tun {

namespace {

constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr uint8_t kProtoTcp = 6;
// IPv4 header with options and TCP header with options, at most.
constexpr size_t kMaxHeaderBytes = 60 + 60;

// Offsets of the TCP header and the payload; false when the packet is not
// the TCP packet the header says.
bool TcpLayout(const VnetHeader& h, const uint8_t* pkt, size_t len, size_t& tcp, size_t& payload) {
  if (len < 1) return false;
  int version = pkt[0] >> 4;
  if (h.gsoType == kGsoTcpV4) {
    if (version != 4 || len < 20) return false;
    tcp = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (tcp < 20 || pkt[9] != kProtoTcp) return false;
  } else {
    if (version != 6 || len < 40 || pkt[6] != kProtoTcp) return false;  // no extension headers
    tcp = 40;
  }
  if (len < tcp + 20) return false;
  payload = tcp + static_cast<size_t>(pkt[tcp + 12] >> 4) * 4;
  return payload >= tcp + 20 && payload <= len;
}

}  // namespace

VnetHeader ParseVnetHeader(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.hdrLen = LoadLE16(p + 2);
  h.gsoSize = LoadLE16(p + 4);
  h.csumStart = LoadLE16(p + 6);
  h.csumOffset = LoadLE16(p + 8);
  return h;
}

// The sum of 16-bit words taken in the machine's own byte order, with the
// result's bytes swapped on a little-endian machine, equals the sum of the
// big-endian words (the end-around carry moves between the bytes alike): loads
// need no swapping, and 32-bit words summed into 64-bit lanes cannot carry out
// (each lane is far from overflowing), so the bulk of a packet is summed in
// wide registers and folded once. Folds back to 16 bits, zero only for
// all-zero input.
namespace {

// The words left after the wide blocks: 32-bit, then 16-bit, then the odd
// last byte (the high byte of a word padded with zero).
uint64_t SumTail(const uint8_t* p, size_t len, size_t i, uint64_t acc) {
  for (; i + 4 <= len; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    acc += w;
  }
  for (; i + 2 <= len; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, 2);
    acc += w;
  }
  if (i < len) acc += std::endian::native == std::endian::little ? uint64_t{p[i]} : uint64_t{p[i]} << 8;
  return acc;
}

uint32_t FoldWithSum(uint64_t acc, uint32_t sum) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  if constexpr (std::endian::native == std::endian::little) acc = ((acc & 0xff) << 8) | (acc >> 8);
  acc += sum;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint32_t>(acc);
}

#if defined(__x86_64__)
// 32 bytes per step in two 128-bit registers (every x86-64 processor has them).
uint32_t ChecksumAddSse2(const uint8_t* p, size_t len, uint32_t sum) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a0 = zero, a1 = zero;
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    a0 = _mm_add_epi64(a0, _mm_unpacklo_epi32(x, zero));
    a1 = _mm_add_epi64(a1, _mm_unpackhi_epi32(x, zero));
    a0 = _mm_add_epi64(a0, _mm_unpacklo_epi32(y, zero));
    a1 = _mm_add_epi64(a1, _mm_unpackhi_epi32(y, zero));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(a0, a1));
  return FoldWithSum(SumTail(p, len, i, lanes[0] + lanes[1]), sum);
}

// 64 bytes per step in 256-bit registers, where the processor has them.
__attribute__((target("avx2"))) uint32_t ChecksumAddAvx2(const uint8_t* p, size_t len, uint32_t sum) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i a0 = zero, a1 = zero;
  size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    a0 = _mm256_add_epi64(a0, _mm256_unpacklo_epi32(x, zero));
    a1 = _mm256_add_epi64(a1, _mm256_unpackhi_epi32(x, zero));
    a0 = _mm256_add_epi64(a0, _mm256_unpacklo_epi32(y, zero));
    a1 = _mm256_add_epi64(a1, _mm256_unpackhi_epi32(y, zero));
  }
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(a0, a1));
  return FoldWithSum(SumTail(p, len, i, lanes[0] + lanes[1] + lanes[2] + lanes[3]), sum);
}
#endif

}  // namespace

uint32_t ChecksumAddPortable(const uint8_t* p, size_t len, uint32_t sum) {
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    uint32_t w[4];
    std::memcpy(w, p + i, 16);
    a0 += w[0];
    a1 += w[1];
    a2 += w[2];
    a3 += w[3];
  }
  return FoldWithSum(SumTail(p, len, i, a0 + a1 + a2 + a3), sum);
}

uint32_t ChecksumAddBaseline(const uint8_t* p, size_t len, uint32_t sum) {
#if defined(__x86_64__)
  return ChecksumAddSse2(p, len, sum);
#else
  return ChecksumAddPortable(p, len, sum);
#endif
}

uint32_t ChecksumAdd(const uint8_t* p, size_t len, uint32_t sum) {
  // Headers and addresses: too short for the wide registers to pay.
  if (len < 64) return FoldWithSum(SumTail(p, len, 0, 0), sum);
#if defined(__x86_64__)
  // Chosen once, for the processor this runs on.
  static const auto impl = __builtin_cpu_supports("avx2") ? ChecksumAddAvx2 : ChecksumAddSse2;
  return impl(p, len, sum);
#else
  return ChecksumAddPortable(p, len, sum);
#endif
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

size_t SegmentCount(const VnetHeader& h, const uint8_t* pkt, size_t len) {
  if (h.gsoType == kGsoNone) {
    if ((h.flags & kNeedsChecksum) != 0 && size_t{h.csumStart} + h.csumOffset + 2 > len) return 0;
    return 1;
  }
  if (h.gsoType != kGsoTcpV4 && h.gsoType != kGsoTcpV6) return 0;
  size_t tcp, payload;
  if (h.gsoSize == 0 || !TcpLayout(h, pkt, len, tcp, payload)) return 0;
  size_t data = len - payload;
  return std::max<size_t>(1, (data + h.gsoSize - 1) / h.gsoSize);
}

size_t WriteSegment(const VnetHeader& h, const uint8_t* pkt, size_t len, size_t index, uint8_t* out,
                    PartialChecksum* left) {
  if (left != nullptr) *left = {};
  if (h.gsoType == kGsoNone) {
    std::memcpy(out, pkt, len);
    if ((h.flags & kNeedsChecksum) != 0) {
      // The field holds the pseudo-header sum; the kernel left the rest.
      PartialChecksum c{h.csumStart, h.csumOffset};
      if (left != nullptr && c.Left()) *left = c;
      else CompleteChecksum(out, len, c);
    }
    return len;
  }
  size_t tcp, payload;
  if (!TcpLayout(h, pkt, len, tcp, payload)) return 0;
  size_t first = index * h.gsoSize;
  size_t data = std::min<size_t>(h.gsoSize, len - payload - std::min(first, len - payload));
  size_t total = payload + data;
  // The headers are made in a local copy and written once: reading back
  // what was just stored into the packet buffer (fresh from another
  // processor's cache) would wait for those lines to arrive.
  uint8_t hdr[kMaxHeaderBytes];
  std::memcpy(hdr, pkt, payload);
  bool last = first + h.gsoSize >= len - payload;
  // IP header.
  uint32_t pseudo = 0;
  if (h.gsoType == kGsoTcpV4) {
    StoreBE16(hdr + 2, static_cast<uint16_t>(total));
    StoreBE16(hdr + 4, static_cast<uint16_t>(LoadBE16(pkt + 4) + index));
    StoreBE16(hdr + 10, 0);
    StoreBE16(hdr + 10, ChecksumFold(ChecksumAdd(hdr, tcp, 0)));
    pseudo = ChecksumAdd(hdr + 12, 8, 0);
  } else {
    StoreBE16(hdr + 4, static_cast<uint16_t>(total - 40));
    pseudo = ChecksumAdd(hdr + 8, 32, 0);
  }
  // TCP header: sequence, flags only where they belong, checksum.
  uint8_t* t = hdr + tcp;
  StoreBE32(t + 4, LoadBE32(pkt + tcp + 4) + static_cast<uint32_t>(first));
  if (!last) t[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (index != 0) t[13] &= static_cast<uint8_t>(~kCwr);
  size_t tcpLen = total - tcp;
  pseudo += kProtoTcp + static_cast<uint32_t>(tcpLen);
  if (left != nullptr) {
    StoreBE16(t + 16, static_cast<uint16_t>(~ChecksumFold(pseudo)));
    *left = {static_cast<uint16_t>(tcp), 16};
  } else {
    // The TCP header's sum here and the data's where it lies (the header's
    // length is a multiple of four, so the two sums simply add).
    StoreBE16(t + 16, 0);
    uint32_t sum = ChecksumAdd(t, payload - tcp, pseudo);
    StoreBE16(t + 16, ChecksumFold(ChecksumAdd(pkt + payload + first, data, sum)));
  }
  std::memcpy(out, hdr, payload);
  std::memcpy(out + payload, pkt + payload + first, data);
  return total;
}

void CompleteChecksum(uint8_t* pkt, size_t len, PartialChecksum c) {
  size_t at = size_t{c.start} + c.offset;
  if (at + 2 > len || c.start >= len) return;
  uint16_t sum = ChecksumFold(ChecksumAdd(pkt + c.start, len - c.start, 0));
  StoreBE16(pkt + at, sum == 0 ? 0xffff : sum);
}

void StoreVnetHeader(const VnetHeader& h, uint8_t* out) {
  out[0] = h.flags;
  out[1] = h.gsoType;
  StoreLE16(out + 2, h.hdrLen);
  StoreLE16(out + 4, h.gsoSize);
  StoreLE16(out + 6, h.csumStart);
  StoreLE16(out + 8, h.csumOffset);
}

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr size_t kMaxSegment = 65535;

// What the coalescer needs of a packet that may join a run: TCP over IPv4
// without options or fragments, or over IPv6 without extension headers,
// lengths as the headers say, only ACK (PSH allowed), some payload.
struct Segment {
  int version = 0;
  size_t ipLen = 0, hdrLen = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

bool ParseSegment(std::span<const uint8_t> p, Segment& s) {
  size_t len = p.size();
  if (len < 1) return false;
  s.version = p[0] >> 4;
  if (s.version == 4) {
    if (len < 20 || p[0] != 0x45 || LoadBE16(&p[2]) != len || p[9] != kProtoTcp) return false;
    if ((LoadBE16(&p[6]) & 0x3fff) != 0) return false;  // a fragment
    s.ipLen = 20;
  } else if (s.version == 6) {
    if (len < 40 || p[6] != kProtoTcp || size_t{LoadBE16(&p[4])} + 40 != len) return false;
    s.ipLen = 40;
  } else {
    return false;
  }
  if (len < s.ipLen + 20) return false;
  const uint8_t* t = &p[s.ipLen];
  if ((t[12] & 0x0f) != 0) return false;  // reserved bits set
  s.hdrLen = s.ipLen + static_cast<size_t>(t[12] >> 4) * 4;
  if (s.hdrLen < s.ipLen + 20 || s.hdrLen >= len) return false;
  s.flags = t[13];
  if (s.flags != kAck && s.flags != (kAck | kPsh)) return false;
  s.payload = len - s.hdrLen;
  s.seq = LoadBE32(t + 4);
  return true;
}

// The addresses of an IP packet (nullptr and 0 for anything else).
std::span<const uint8_t> Addresses(std::span<const uint8_t> p) {
  if (p.size() >= 20 && p[0] >> 4 == 4) return p.subspan(12, 8);
  if (p.size() >= 40 && p[0] >> 4 == 6) return p.subspan(8, 32);
  return {};
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// IP header checksum (IPv4) and TCP checksum hold.
bool ChecksumsValid(std::span<const uint8_t> p, size_t ipLen) {
  uint32_t pseudo;
  if (ipLen == 20) {
    if (ChecksumFold(ChecksumAdd(p.data(), 20, 0)) != 0) return false;
    pseudo = ChecksumAdd(&p[12], 8, 0);
  } else {
    pseudo = ChecksumAdd(&p[8], 32, 0);
  }
  pseudo += kProtoTcp + static_cast<uint32_t>(p.size() - ipLen);
  return ChecksumFold(ChecksumAdd(&p[ipLen], p.size() - ipLen, pseudo)) == 0;
}

}  // namespace

bool Coalescer::Sound(std::span<const std::span<const uint8_t>> pkts, uint32_t index, size_t ipLen) const {
  if (index < valid_.size() && valid_[index] != 0) return true;
  return ChecksumsValid(pkts[index], ipLen);
}

bool SegmentChecksumsValid(std::span<const uint8_t> p) {
  Segment s;
  return ParseSegment(p, s) && ChecksumsValid(p, s.ipLen);
}

bool Coalescer::Join(Open& run, std::span<const std::span<const uint8_t>> pkts, uint32_t index) {
  std::span<const uint8_t> p = pkts[index];
  Segment s;
  if (!ParseSegment(p, s) || s.hdrLen != run.hdrLen || s.ipLen != run.ipLen) return false;
  const uint8_t* f = run.first;
  const uint8_t* t = &p[s.ipLen];
  const uint8_t* ft = f + run.ipLen;
  if (s.ipLen == 20) {
    // TOS, flags (DF), TTL alike; ids count up.
    if (p[1] != f[1] || !SameBytes(&p[6], f + 6, 3) || LoadBE16(&p[4]) != run.nextId) return false;
  } else {
    if (!SameBytes(p.data(), f, 4) || p[7] != f[7]) return false;  // class, flow label, hop limit
  }
  // Acknowledgment, window, urgent pointer and options alike; in sequence.
  if (!SameBytes(t + 8, ft + 8, 4) || !SameBytes(t + 14, ft + 14, 2) || !SameBytes(t + 18, ft + 18, 2) ||
      !SameBytes(t + 20, ft + 20, s.hdrLen - s.ipLen - 20))
    return false;
  if (s.seq != run.nextSeq || s.payload > run.gsoSize || run.hdrLen + run.bytes + s.payload > kMaxSegment) return false;
  // The kernel no longer checks a joined packet: it must be sound on its own.
  if (!run.verified) {
    if (!Sound(pkts, heads_[run.run], run.ipLen)) return false;
    run.verified = true;
  }
  if (!Sound(pkts, index, s.ipLen)) return false;
  next_[run.tail] = index;
  run.tail = index;
  run.bytes += s.payload;
  run.nextSeq += static_cast<uint32_t>(s.payload);
  run.nextId = static_cast<uint16_t>(run.nextId + 1);
  ++runs_[run.run].count;
  return true;
}

void Coalescer::Plan(std::span<const std::span<const uint8_t>> pkts, std::span<const uint8_t> valid) {
  valid_ = valid;
  runs_.clear();
  members_.clear();
  heads_.clear();
  open_.clear();
  next_.assign(pkts.size(), kNone);
  auto close = [&](size_t k) {
    open_[k] = open_.back();
    open_.pop_back();
  };
  auto start = [&](uint32_t i) {
    runs_.push_back(CoalescedRun{0, 1, {}});
    heads_.push_back(i);
    return static_cast<uint32_t>(runs_.size() - 1);
  };
  for (uint32_t i = 0; i < pkts.size(); ++i) {
    std::span<const uint8_t> p = pkts[i];
    Segment s;
    if (!ParseSegment(p, s)) {
      // Nothing of its addresses may pass it: their open runs end here.
      auto addr = Addresses(p);
      for (size_t k = open_.size(); k-- > 0;) {
        auto other = Addresses(std::span<const uint8_t>(open_[k].first, open_[k].hdrLen));
        if (!addr.empty() && addr.size() == other.size() && SameBytes(addr.data(), other.data(), addr.size())) close(k);
      }
      start(i);
      continue;
    }
    // The run of the same flow: addresses and ports.
    size_t key = s.ipLen == 20 ? 8 : 32, keyAt = s.ipLen == 20 ? 12 : 8;
    size_t k = 0;
    for (; k < open_.size(); ++k) {
      const Open& o = open_[k];
      if (o.ipLen == s.ipLen && SameBytes(o.first + keyAt, &p[keyAt], key) &&
          SameBytes(o.first + o.ipLen, &p[s.ipLen], 4))
        break;
    }
    bool joined = k < open_.size() && Join(open_[k], pkts, i);
    if (joined) {
      const Open& o = open_[k];
      if (s.payload < o.gsoSize || (s.flags & kPsh) != 0 || runs_[o.run].count >= kMaxRun) close(k);
      continue;
    }
    if (k < open_.size()) close(k);
    uint32_t run = start(i);
    if ((s.flags & kPsh) != 0) continue;  // PSH ends a run: nothing may follow it
    Open o;
    o.run = run;
    o.tail = i;
    o.first = p.data();
    o.ipLen = s.ipLen;
    o.hdrLen = s.hdrLen;
    o.gsoSize = s.payload;
    o.bytes = s.payload;
    o.nextSeq = s.seq + static_cast<uint32_t>(s.payload);
    o.nextId = static_cast<uint16_t>(s.ipLen == 20 ? LoadBE16(&p[4]) + 1 : 0);
    open_.push_back(o);
  }
  for (const Open& o : open_) {
    if (runs_[o.run].count < kMaxRun && o.hdrLen + o.bytes + o.gsoSize <= kMaxSegment) runs_[o.run].open = true;
  }
  valid_ = {};
  // Members in run order, and the large segments' headers.
  for (uint32_t r = 0; r < runs_.size(); ++r) {
    CoalescedRun& run = runs_[r];
    run.firstMember = static_cast<uint32_t>(members_.size());
    for (uint32_t i = heads_[r]; i != kNone; i = next_[i]) members_.push_back(i);
    if (run.count < 2) continue;
    Segment s;
    (void)ParseSegment(pkts[heads_[r]], s);  // it parsed when the run began
    run.header.flags = kNeedsChecksum;
    run.header.gsoType = s.ipLen == 20 ? kGsoTcpV4 : kGsoTcpV6;
    run.header.hdrLen = static_cast<uint16_t>(s.hdrLen);
    run.header.gsoSize = static_cast<uint16_t>(s.payload);
    run.header.csumStart = static_cast<uint16_t>(s.ipLen);
    run.header.csumOffset = 16;
  }
}

size_t Coalescer::WriteHeaders(const CoalescedRun& r, std::span<const std::span<const uint8_t>> pkts,
                               uint8_t* out) const {
  auto members = Members(r);
  std::span<const uint8_t> first = pkts[members.front()], last = pkts[members.back()];
  size_t hdrLen = r.header.hdrLen, ipLen = r.header.csumStart;
  size_t payload = 0;
  for (uint32_t m : members) payload += pkts[m].size() - hdrLen;
  std::memcpy(out, first.data(), hdrLen);
  uint32_t pseudo;
  if (ipLen == 20) {
    StoreBE16(out + 2, static_cast<uint16_t>(hdrLen + payload));
    StoreBE16(out + 10, 0);
    StoreBE16(out + 10, ChecksumFold(ChecksumAdd(out, 20, 0)));
    pseudo = ChecksumAdd(out + 12, 8, 0);
  } else {
    StoreBE16(out + 4, static_cast<uint16_t>(hdrLen - 40 + payload));
    pseudo = ChecksumAdd(out + 8, 32, 0);
  }
  uint8_t* t = out + ipLen;
  t[13] |= last[ipLen + 13] & kPsh;
  // With the checksum left to the kernel the field holds the pseudo-header's
  // sum, not inverted.
  pseudo += kProtoTcp + static_cast<uint32_t>(hdrLen - ipLen + payload);
  StoreBE16(t + 16, static_cast<uint16_t>(~ChecksumFold(pseudo)));
  return hdrLen;
}

}  // namespace qv::tun
