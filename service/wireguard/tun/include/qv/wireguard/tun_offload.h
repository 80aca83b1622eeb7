// Offloads of a TUN device opened with a virtio-net header: the kernel hands
// over one large TCP segment (or a packet whose checksum it left to us) and
// these turn it into the packets it stands for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::tun {

// The header in front of every packet on such a device (host byte order on
// this little-endian machine, as the kernel uses for TUN by default).
struct VnetHeader {
  uint8_t flags = 0;  // kNeedsChecksum
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
inline constexpr size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kNeedsChecksum = 1;
inline constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4;

VnetHeader ParseVnetHeader(const uint8_t* p);

// How many packets `pkt` stands for (1 without segmentation); 0 when the
// header and packet disagree (the packet is then dropped).
size_t SegmentCount(const VnetHeader& h, const uint8_t* pkt, size_t len);

// Writes packet `index` of SegmentCount into `out` (room for the headers and
// gsoSize bytes), with lengths, IPv4 id, TCP sequence, flags and checksums
// set; returns its length.
size_t WriteSegment(const VnetHeader& h, const uint8_t* pkt, size_t len, size_t index, uint8_t* out);

// The ones'-complement sum of the Internet checksum, not yet folded.
uint32_t ChecksumAdd(const uint8_t* p, size_t len, uint32_t sum);
uint16_t ChecksumFold(uint32_t sum);

}  // namespace qv::tun
