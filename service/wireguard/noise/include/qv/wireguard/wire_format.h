// The tunnel's wire format, told once: message types, sizes and field
// offsets. Every integer field is little-endian (qv/endian.h's LoadLE32,
// StoreLE32 and their 64-bit forms). It lives beside the noise primitives so
// that the transports below the device (the TCP frames) share its limits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/endian.h"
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

}  // namespace qv::wireguard
