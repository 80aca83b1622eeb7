// Offloads of a TUN device opened with a virtio-net header: the kernel hands
// over one large TCP segment (or a packet whose checksum it left to us) and
// these turn it into the packets it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// A transport checksum left for whoever has the packet at hand next to
// complete (sums cost most on data not yet in the processor's cache): its
// field holds the pseudo-header's sum, as the kernel leaves it, the sum runs
// from `start` to the end of the packet and the field is at start + offset.
struct PartialChecksum {
  uint16_t start = 0;  // 0: nothing left
  uint16_t offset = 0;
  bool Left() const { return start != 0; }
};

// Completes `c` over the packet's `len` bytes (a sum of zero goes out as
// 0xffff, as the kernel sends it: a UDP checksum of zero means none). A
// field outside the packet is left alone; those who fill in `c` see to it
// that it never is.
void CompleteChecksum(uint8_t* pkt, size_t len, PartialChecksum c);

// Writes packet `index` of SegmentCount into `out` (room for the headers and
// gsoSize bytes), with lengths, IPv4 id, TCP sequence, flags and checksums
// set; returns its length. With `left`, the transport checksum is left
// partial and `left` says where (start 0 when nothing was left).
size_t WriteSegment(const VnetHeader& h, const uint8_t* pkt, size_t len, size_t index, uint8_t* out,
                    PartialChecksum* left = nullptr);

// The header in the layout the kernel reads (little-endian fields).
void StoreVnetHeader(const VnetHeader& h, uint8_t* out);

// The write side: among packets about to be written, runs of one TCP flow's
// in-order segments (same addresses, ports, options and flags class, each
// sequence following the last, IPv4 ids counting up, equal payloads but the
// last, which may be shorter) each become one large segment, written with a
// header asking the kernel to split it again where it needs to. Packets that
// fit no run go out as they are, and each flow's packets keep their order.
struct CoalescedRun {
  uint32_t firstMember = 0;  // where its packet indices start in Members()
  uint32_t count = 0;        // packets; 1: written as it is, plain header
  VnetHeader header;         // of the large segment (count > 1)
  // Still taking packets when the batch ended: the flow's next segment, if
  // it comes next, would join it.
  bool open = false;
};

class Coalescer {
 public:
  // Room for the merged segment's IP and TCP headers.
  static constexpr size_t kMaxHeaders = 60 + 60;
  // Packets in one large segment at most (the kernel's own GRO takes 64).
  static constexpr uint32_t kMaxRun = 64;

  // Groups `pkts`, in their order; runs come out in the order of their first
  // packet. The packets stay untouched. `valid[i]` != 0 says packet i was
  // found sound by SegmentChecksumsValid already (its checksums are not
  // summed again); empty or short: unknown.
  void Plan(std::span<const std::span<const uint8_t>> pkts, std::span<const uint8_t> valid = {});
  std::span<const CoalescedRun> Runs() const { return runs_; }
  // Packet indices of a run, in order.
  std::span<const uint32_t> Members(const CoalescedRun& r) const {
    return std::span<const uint32_t>(members_).subspan(r.firstMember, r.count);
  }
  // Writes the large segment's IP and TCP headers (those of its first packet,
  // with lengths, PSH of the last and checksums for the whole) into `out`;
  // returns their length, header.hdrLen. Each member's payload follows them
  // from that offset of the member.
  size_t WriteHeaders(const CoalescedRun& r, std::span<const std::span<const uint8_t>> pkts, uint8_t* out) const;

 private:
  // A run still taking packets.
  struct Open {
    uint32_t run = 0;               // in runs_
    uint32_t tail = 0;              // its last packet
    const uint8_t* first = nullptr;  // its first packet: flow, headers
    size_t ipLen = 0, hdrLen = 0;
    size_t gsoSize = 0, bytes = 0;  // payload of the first, of all
    uint32_t nextSeq = 0;
    uint16_t nextId = 0;
    bool verified = false;  // the first packet's checksums checked
  };
  bool Join(Open& run, std::span<const std::span<const uint8_t>> pkts, uint32_t index);
  bool Sound(std::span<const std::span<const uint8_t>> pkts, uint32_t index, size_t ipLen) const;

  std::vector<CoalescedRun> runs_;
  std::vector<uint32_t> members_;
  std::vector<uint32_t> next_;   // per packet: the next member of its run
  std::vector<uint32_t> heads_;  // per run: its first packet
  std::vector<Open> open_;
  std::span<const uint8_t> valid_;  // Plan's, while it runs
};

// True for a packet Plan could join into a run (TCP over IPv4 without options
// or fragments or over IPv6 without extension headers, lengths as its headers
// say, flags ACK or ACK and PSH, some payload) whose IPv4 header and TCP
// checksums hold; false for anything else.
bool SegmentChecksumsValid(std::span<const uint8_t> p);

// The ones'-complement sum of the Internet checksum, not yet folded: the
// widest form the processor runs. The baseline (every processor of the
// architecture) and the portable form give the same sums; tests hold them
// to it.
uint32_t ChecksumAdd(const uint8_t* p, size_t len, uint32_t sum);
uint32_t ChecksumAddBaseline(const uint8_t* p, size_t len, uint32_t sum);
uint32_t ChecksumAddPortable(const uint8_t* p, size_t len, uint32_t sum);
uint16_t ChecksumFold(uint32_t sum);

}  // namespace qv::tun
