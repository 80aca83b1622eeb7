#include "qv/ipc/wire.h"

namespace qv::ipc {
namespace {

template <class T>
void PutLE(uint8_t* out, T v) {
  for (size_t i = 0; i < sizeof(T); i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class T>
T GetLE(const uint8_t* in) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
  return v;
}

}  // namespace

void PutFrameHeader(uint8_t* out, size_t message_length) {
  PutLE<uint32_t>(out, static_cast<uint32_t>(message_length + kFrameHeaderSize));
  PutLE<uint16_t>(out + 4, kFrameHeaderSize);
  out[6] = kFrameVersion;
  out[7] = 0;
}

FrameHeader ParseFrameHeader(const uint8_t* in) {
  return {GetLE<uint32_t>(in), GetLE<uint16_t>(in + 4), in[6]};
}

std::optional<FrameFault> CheckFrameHeader(const FrameHeader& h) {
  if (h.header_size != kFrameHeaderSize || h.frame_length <= h.header_size) return FrameFault::kFormat;
  if (h.version != kFrameVersion) return FrameFault::kVersion;
  if (h.frame_length > kMaxFrameLength) return FrameFault::kTooLong;
  return std::nullopt;
}

void PutMessageHeader(uint8_t* out, const MessageHeader& h) {
  PutLE<uint64_t>(out, h.sequence_num);
  PutLE<uint64_t>(out + 8, h.sequence_num_reply);
  PutLE<uint16_t>(out + 16, h.data_type);
  PutLE<uint16_t>(out + 18, h.event_type);
  out[20] = h.reply_request;
  out[21] = out[22] = out[23] = 0;
}

MessageHeader ParseMessageHeader(const uint8_t* in) {
  return {GetLE<uint64_t>(in), GetLE<uint64_t>(in + 8), GetLE<uint16_t>(in + 16), GetLE<uint16_t>(in + 18), in[20]};
}

}  // namespace qv::ipc
