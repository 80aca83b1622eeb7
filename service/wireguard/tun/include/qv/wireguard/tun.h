// The tunnel interface as the protocol device sees it, and its Linux form: a
// TUN device (no packet info) named utunN, with the 4-byte address-family
// header of a utun socket kept in front of every packet in user space.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/queue.h"
#include "qv/wireguard/tun_offload.h"

namespace qv::tun {

// One bit per event value.
enum TUNEvent : int { kEventUp = 1, kEventDown = 2, kEventMTUUpdate = 4 };

// Family byte of the 4-byte packet header (the values of the utun socket).
inline constexpr uint8_t kAfInet = 2;
inline constexpr uint8_t kAfInet6 = 30;
inline constexpr size_t kHeaderSize = 4;

// A packet to write: `len` bytes at buf+offset, the 4 bytes before offset
// free for the header.
struct OutPacket {
  uint8_t* buf = nullptr;
  size_t len = 0;
  size_t offset = 0;
  // SegmentChecksumsValid found it sound already (a device that joins
  // segments need not sum it again).
  bool checksumsValid = false;
};

// What went into the interface: batches handed to WriteBatch, system
// calls, the packets they carried (a coalesced write carries several) and
// their bytes, headers included; and of those, the writes that joined
// several packets. For checking that coalescing on receive joins what it
// can (packets per joined write against packets per batch; pure ACKs and
// other packets that cannot join go one per write).
struct WriteCounters {
  uint64_t batches = 0;
  uint64_t writes = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t joinedWrites = 0;
  uint64_t joinedPackets = 0;
  uint64_t joinedBytes = 0;
};

class TUNDevice {
 public:
  virtual ~TUNDevice() = default;
  virtual Error Close() = 0;
  // Closed when the interface watcher ends.
  virtual BoundedQueue<int>& Events() = 0;
  virtual int File() const = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // One packet into buf[offset..size); the 4 bytes before offset take the
  // header. Returns the packet length (without the header).
  virtual Result<size_t> Read(uint8_t* buf, size_t size, size_t offset) = 0;
  // Up to bufs.size() packets, each as Read puts it into its buffer (all of
  // `size` bytes), their lengths into sizes: waits for the first, takes the
  // others only when they are there already. Returns how many.
  virtual Result<size_t> ReadBatch(std::span<uint8_t* const> bufs, size_t size, size_t offset,
                                   std::span<size_t> sizes) {
    auto n = Read(bufs[0], size, offset);
    if (!n.ok()) return n.error();
    sizes[0] = *n;
    return size_t{1};
  }
  // As ReadBatch, but a device may leave a packet's transport checksum
  // partial: `partial[i]` says where (CompleteChecksum finishes it), so that
  // it is summed where the packet is read anyway. Devices that leave none
  // clear them.
  virtual Result<size_t> ReadBatchPartial(std::span<uint8_t* const> bufs, size_t size, size_t offset,
                                          std::span<size_t> sizes, std::span<PartialChecksum> partial) {
    auto n = ReadBatch(bufs, size, offset, sizes);
    if (n.ok()) std::fill_n(partial.begin(), std::min(*n, partial.size()), PartialChecksum{});
    return n;
  }
  // As ReadBatchPartial, but never waits: the packets already there, 0 when
  // none is. With WaitReadable, lets a caller hold its own lock around a
  // read and what it does with the packets, and not around the wait.
  virtual Result<size_t> TryReadBatchPartial(std::span<uint8_t* const> bufs, size_t size, size_t offset,
                                             std::span<size_t> sizes, std::span<PartialChecksum> partial) = 0;
  // Waits until a read may find a packet (true) or `limit` passes (false);
  // an error once the device is closed or failed.
  virtual Result<bool> WaitReadable(std::chrono::milliseconds limit) = 0;
  // Descriptors that are readable whenever a read may find a packet, for a
  // caller that waits on them together with others (-1: none to give).
  virtual std::array<int, 2> ReadableFds() { return {-1, -1}; }
  // One packet of `len` bytes at buf+offset; writes the header at offset-4.
  // Returns the bytes written, header included.
  virtual Result<size_t> Write(uint8_t* buf, size_t len, size_t offset) = 0;
  // Writes one packet only if that needs no wait: false when the device
  // would make the caller wait (nothing written; a device that cannot tell
  // always says so); true once written, or failed with `err` set.
  virtual bool TryWrite(const OutPacket& p, Error& err) {
    (void)p;
    (void)err;
    return false;
  }
  // Writes the packets in order (a device with offloads joins a TCP flow's
  // in-order segments into one write). Returns how many packets failed;
  // `firstError` takes the first failure.
  virtual size_t WriteBatch(std::span<const OutPacket> pkts, Error& firstError) {
    size_t failed = 0;
    for (const OutPacket& p : pkts) {
      auto w = Write(p.buf, p.len, p.offset);
      if (w.ok()) continue;
      if (failed++ == 0) firstError = w.error();
    }
    return failed;
  }
  // As WriteBatch, but the packets of TCP runs still open at the end (the
  // flow's next segments could join them), at most `holdLimit` of them, may
  // be left unwritten: their indices go to `held`, in order, and the caller
  // passes those packets again, first, with its next batch. For a caller
  // that knows more packets are already on their way (never a lone one).
  virtual size_t WriteBatchHolding(std::span<const OutPacket> pkts, Error& firstError, size_t holdLimit,
                                   std::vector<uint32_t>& held) {
    (void)holdLimit;
    held.clear();
    return WriteBatch(pkts, firstError);
  }
  // Kept by devices that count (the Linux one); zero otherwise.
  virtual WriteCounters Counters() const { return {}; }
};

// Opens "utun" (the next free unit) or "utunN". mtu 0 leaves the MTU alone.
// For "utun", the name goes to the file named by WG_TUN_NAME_FILE.
Result<std::unique_ptr<TUNDevice>> CreateTUN(const std::string& name, int mtu);

// Builds the device around an already attached TUN descriptor (taken over).
Result<std::unique_ptr<TUNDevice>> CreateTUNFromFile(int fd, int mtu);

// "utun" → -1, "utunN" → N, anything else an error.
Result<int> ParseUnit(const std::string& name);

}  // namespace qv::tun
