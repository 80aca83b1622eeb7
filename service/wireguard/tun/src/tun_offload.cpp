#include "qv/wireguard/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace qv::tun {

namespace {

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}

constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
constexpr uint8_t kProtoTcp = 6;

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
  auto le = [&](size_t i) { return static_cast<uint16_t>(p[i] | p[i + 1] << 8); };
  h.hdrLen = le(2);
  h.gsoSize = le(4);
  h.csumStart = le(6);
  h.csumOffset = le(8);
  return h;
}

uint32_t ChecksumAdd(const uint8_t* p, size_t len, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < len; i += 2) sum += Load16(p + i);
  if (i < len) sum += uint32_t{p[i]} << 8;
  return sum;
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

size_t WriteSegment(const VnetHeader& h, const uint8_t* pkt, size_t len, size_t index, uint8_t* out) {
  if (h.gsoType == kGsoNone) {
    std::memcpy(out, pkt, len);
    if ((h.flags & kNeedsChecksum) != 0) {
      // The field holds the pseudo-header sum; the kernel left the rest.
      uint16_t sum = ChecksumFold(ChecksumAdd(out + h.csumStart, len - h.csumStart, 0));
      Store16(out + h.csumStart + h.csumOffset, sum);
    }
    return len;
  }
  size_t tcp, payload;
  if (!TcpLayout(h, pkt, len, tcp, payload)) return 0;
  size_t first = index * h.gsoSize;
  size_t data = std::min<size_t>(h.gsoSize, len - payload - std::min(first, len - payload));
  size_t total = payload + data;
  std::memcpy(out, pkt, payload);
  std::memcpy(out + payload, pkt + payload + first, data);
  bool last = first + h.gsoSize >= len - payload;
  // IP header.
  uint32_t pseudo = 0;
  if (h.gsoType == kGsoTcpV4) {
    Store16(out + 2, static_cast<uint16_t>(total));
    Store16(out + 4, static_cast<uint16_t>(Load16(pkt + 4) + index));
    Store16(out + 10, 0);
    Store16(out + 10, ChecksumFold(ChecksumAdd(out, tcp, 0)));
    pseudo = ChecksumAdd(out + 12, 8, 0);
  } else {
    Store16(out + 4, static_cast<uint16_t>(total - 40));
    pseudo = ChecksumAdd(out + 8, 32, 0);
  }
  // TCP header: sequence, flags only where they belong, checksum.
  uint8_t* t = out + tcp;
  Store32(t + 4, Load32(pkt + tcp + 4) + static_cast<uint32_t>(first));
  if (!last) t[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (index != 0) t[13] &= static_cast<uint8_t>(~kCwr);
  size_t tcpLen = total - tcp;
  pseudo += kProtoTcp + static_cast<uint32_t>(tcpLen);
  Store16(t + 16, 0);
  Store16(t + 16, ChecksumFold(ChecksumAdd(t, tcpLen, pseudo)));
  return total;
}

}  // namespace qv::tun
