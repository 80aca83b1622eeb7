// What a TUN device with offloads reads: the virtio-net header and a packet,
// split as the reader does, into buffers of the room the reader gives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qv/wireguard/tun_offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::tun;
  if (size < kVnetHeaderSize) return 0;
  VnetHeader h = ParseVnetHeader(data);
  const uint8_t* pkt = data + kVnetHeaderSize;
  size_t len = size - kVnetHeaderSize;
  size_t count = SegmentCount(h, pkt, len);
  if (count > 64) count = 64;  // the same work for every index past a few
  std::vector<uint8_t> out(h.gsoType == kGsoNone ? len : 120 + h.gsoSize);
  for (size_t i = 0; i < count; ++i) (void)WriteSegment(h, pkt, len, i, out.data());
  return 0;
}
