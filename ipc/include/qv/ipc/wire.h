// Bytes on the pipes between the service and the agent. Every integer is
// unsigned little-endian; a pipe carries frames back to back:
//
//   frame header (8)    : u32 frame length (8 + message length), u16 header
//                         size (8), u8 version (1), u8 reserved (0)
//   message header (24) : u64 sequence, u64 reply sequence (0), u16 data type,
//                         u16 event type, u8 reply request (0), 3 bytes unset
//   body                : JSON text (data type 1) or protobuf bytes (2)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::ipc {

// Wire constants, in one place.
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr size_t kMessageHeaderSize = 24;
inline constexpr uint8_t kFrameVersion = 1;
// The largest frame a reader accepts. Real messages are a few kilobytes (a
// company CA bundle is the largest); a corrupt length above this is a bad
// frame, not a 4 GiB allocation.
inline constexpr uint32_t kMaxFrameLength = 16u << 20;

inline constexpr uint16_t DataType_Json = 1;
inline constexpr uint16_t DataType_Protobuf = 2;

// Event types (direction: agent = child, service = parent).
inline constexpr uint16_t Event_ChildToParent_Heartbeat = 1;
inline constexpr uint16_t Event_ChildToParent_Started = 2;
inline constexpr uint16_t Event_ParentToChild_Quit = 3;
inline constexpr uint16_t Event_ChildToParent_Quit = 4;
inline constexpr uint16_t Event_ParentToChild_UpdateUserToken = 5;
inline constexpr uint16_t Event_ParentToChild_WebsocketMsg = 6;
inline constexpr uint16_t Event_ParentToChild_UpdateCompanyInfo = 7;
inline constexpr uint16_t Event_SystemInfo = 8;
inline constexpr uint16_t Event_ParentToChild_SecurityTrigger = 4001;
inline constexpr uint16_t Event_SoftwareAlarm = 4002;
inline constexpr uint16_t Event_ProcessAlarm = 4003;
inline constexpr uint16_t Event_CallChildOut = 9999;

// The body of an event without payload (17 bytes).
inline constexpr std::string_view kPlaceholderJson = R"({"Placeholder":0})";

struct FrameHeader {
  uint32_t frame_length = 0;  // header included
  uint16_t header_size = 0;
  uint8_t version = 0;
};

struct MessageHeader {
  uint64_t sequence_num = 0;
  uint64_t sequence_num_reply = 0;
  uint16_t data_type = 0;
  uint16_t event_type = 0;
  uint8_t reply_request = 0;
};

// Writes a frame header for a message of `message_length` bytes into out[8].
void PutFrameHeader(uint8_t* out, size_t message_length);
FrameHeader ParseFrameHeader(const uint8_t* in);

// Why a frame header is refused; nullopt when it is sound. A refused header
// leaves the stream without a known frame boundary.
enum class FrameFault { kFormat, kVersion, kTooLong };
std::optional<FrameFault> CheckFrameHeader(const FrameHeader& h);

// Writes the 24-byte message header into out; the three reserved bytes are
// written as zeros.
void PutMessageHeader(uint8_t* out, const MessageHeader& h);
// Reads the header of a message of at least kMessageHeaderSize bytes.
MessageHeader ParseMessageHeader(const uint8_t* in);

}  // namespace qv::ipc
