/*
 * Writes and reads the little-endian frame and message headers at fixed offsets; the parsers
 * accept any bytes, so frame values need CheckFrameHeader before use.
 */
#include "qv/ipc/wire.h"

#include "qv/endian.h"

namespace qv::ipc {

void PutFrameHeader(uint8_t* out, size_t message_length) {
  // The stored length counts this header too: a 24-byte message header and 17-byte body give 41 +
  // 8 = 49.
  StoreLE32(out, static_cast<uint32_t>(message_length + kFrameHeaderSize));
  StoreLE16(out + 4, kFrameHeaderSize);
  out[6] = kFrameVersion;
  out[7] = 0;
}

FrameHeader ParseFrameHeader(const uint8_t* in) {
  return {LoadLE32(in), LoadLE16(in + 4), in[6]};
}

std::optional<FrameFault> CheckFrameHeader(const FrameHeader& h) {
  // Equality is refused as well, so a frame that passes has at least one byte after its header.
  if (h.header_size != kFrameHeaderSize || h.frame_length <= h.header_size) return FrameFault::kFormat;
  if (h.version != kFrameVersion) return FrameFault::kVersion;
  if (h.frame_length > kMaxFrameLength) return FrameFault::kTooLong;
  return std::nullopt;
}

void PutMessageHeader(uint8_t* out, const MessageHeader& h) {
  StoreLE64(out, h.sequence_num);
  StoreLE64(out + 8, h.sequence_num_reply);
  StoreLE16(out + 16, h.data_type);
  StoreLE16(out + 18, h.event_type);
  out[20] = h.reply_request;
  // Zeroed so stale buffer bytes never reach the peer.
  out[21] = out[22] = out[23] = 0;
}

MessageHeader ParseMessageHeader(const uint8_t* in) {
  return {LoadLE64(in), LoadLE64(in + 8), LoadLE16(in + 16), LoadLE16(in + 18), in[20]};
}

}  // namespace qv::ipc
