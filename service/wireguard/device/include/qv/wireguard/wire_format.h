// The tunnel's wire format, told once: message types, sizes, field offsets
// and the little-endian encoding of every integer field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/wireguard/noise.h"
#include "qv/wireguard/noise_types.h"

namespace qv::wireguard {

inline constexpr uint32_t kMessageInitiationType = 1;
inline constexpr uint32_t kMessageResponseType = 2;
inline constexpr uint32_t kMessageCookieReplyType = 3;
inline constexpr uint32_t kMessageTransportType = 4;

inline constexpr size_t kMacSize = 16;  // MAC1 and MAC2 close initiation and response
// type, sender, ephemeral, sealed static, sealed timestamp, MAC1, MAC2
inline constexpr size_t kMessageInitiationSize = 4 + 4 + kKeySize + (kKeySize + kAeadTagSize) + (12 + kAeadTagSize) + 2 * kMacSize;
// type, sender, receiver, ephemeral, sealed nothing, MAC1, MAC2
inline constexpr size_t kMessageResponseSize = 4 + 4 + 4 + kKeySize + kAeadTagSize + 2 * kMacSize;
// type, receiver, nonce, sealed cookie
inline constexpr size_t kMessageCookieReplySize = 4 + 4 + kXAeadNonceSize + (16 + kAeadTagSize);
// type, receiver, counter; then the sealed packet
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kMessageTransportSize = kMessageTransportHeaderSize + kAeadTagSize;  // empty payload
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportSize;
inline constexpr size_t kMinMessageSize = kMessageKeepaliveSize;  // shortest message of any type
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kMaxContentSize = kMaxMessageSize - kMessageTransportSize;  // 65503

inline constexpr size_t kMessageSenderOffset = 4;  // initiation and response alike
inline constexpr size_t kMessageTransportOffsetReceiver = 4;
inline constexpr size_t kMessageTransportOffsetCounter = 8;
inline constexpr size_t kMessageTransportOffsetContent = 16;
inline constexpr size_t kMessageCookieReplyOffsetReceiver = 4;
inline constexpr size_t kMessageCookieReplyOffsetNonce = 8;
inline constexpr size_t kMessageCookieReplyOffsetCookie = kMessageCookieReplyOffsetNonce + kXAeadNonceSize;

static_assert(kMessageInitiationSize == 148);
static_assert(kMessageResponseSize == 92);
static_assert(kMessageCookieReplySize == 64);
static_assert(kMessageTransportOffsetContent == kMessageTransportHeaderSize);

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) { return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32; }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace qv::wireguard
