// The three 32-byte key types of the handshake. They are plain byte arrays
// (usable as map keys and compared with ==) with a 64-digit hex text form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv::wireguard {

inline constexpr size_t kKeySize = 32;
using KeyBytes = std::array<uint8_t, kKeySize>;

// Decodes 64 hex digits (either case). An odd count or a bad digit fails with
// the decoder's error, any other length with "hex string does not fit the slice".
Result<KeyBytes> KeyFromHex(std::string_view text);
std::string KeyToHex(std::span<const uint8_t, kKeySize> key);

// Constant-time tests.
bool KeyIsZero(std::span<const uint8_t, kKeySize> key);
bool KeyEquals(std::span<const uint8_t, kKeySize> a, std::span<const uint8_t, kKeySize> b);

template <class Tag>
struct NoiseKey : KeyBytes {
  // Leaves the key unchanged on error.
  Error FromHex(std::string_view text) {
    auto r = KeyFromHex(text);
    if (!r.ok()) return r.error();
    static_cast<KeyBytes&>(*this) = *r;
    return Error();
  }
  std::string ToHex() const { return KeyToHex(*this); }
  bool IsZero() const { return KeyIsZero(*this); }
  bool Equals(const NoiseKey& other) const { return KeyEquals(*this, other); }
};

struct PublicKeyTag {};
struct SymmetricKeyTag {};
struct PrivateKeyTag {};

using NoisePublicKey = NoiseKey<PublicKeyTag>;
using NoiseSymmetricKey = NoiseKey<SymmetricKeyTag>;

struct NoisePrivateKey : NoiseKey<PrivateKeyTag> {
  // X25519 with the base point.
  NoisePublicKey PublicKey() const;
  // X25519 with the given public key; an all-zero result is returned as is
  // (callers test for it).
  KeyBytes SharedSecret(const NoisePublicKey& pub) const;
  // Clamps as X25519 wants (byte 0 & 248, byte 31 & 127 | 64).
  void Clamp();
};

// 32 bytes from the system's random source, clamped.
Result<NoisePrivateKey> NewPrivateKey();

}  // namespace qv::wireguard
