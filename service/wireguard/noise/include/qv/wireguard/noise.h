// Primitives of the handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s) and the
// protocol identifier. All cryptography comes from OpenSSL and libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "qv/error.h"
#include "qv/wireguard/noise_types.h"

namespace qv::wireguard {

using Hash32 = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;

inline constexpr std::string_view kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
// Mixed into the initial hash. "v2" selects this system's own identifier,
// which the gateway must use too; every other version selects WireGuard's.
inline constexpr std::string_view kWireGuardIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kQvV2Identifier = "QuorVane v2 tunnel hs@quorvane.net";
static_assert(kWireGuardIdentifier.size() == 34 && kQvV2Identifier.size() == 34);
inline constexpr std::string_view kLabelMAC1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kXAeadNonceSize = 24;

// Selects the identifier for the next devices: exactly "v2" gives this
// system's, anything else WireGuard's. Process-wide; "v1" until called.
void InitProtocol(std::string_view version);
const Hash32& InitialChainKey();
const Hash32& InitialHash();

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// BLAKE2s-256 of a ‖ b.
Hash32 Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// dst = BLAKE2s-256(h ‖ data); dst may be h.
void mixHash(Hash32& dst, const Hash32& h, std::span<const uint8_t> data);
// HMAC over BLAKE2s-256. dst may alias key or input.
void HMAC1(Hash32& dst, std::span<const uint8_t> key, std::span<const uint8_t> in);
void HMAC2(Hash32& dst, std::span<const uint8_t> key, std::span<const uint8_t> in0, std::span<const uint8_t> in1);
// The protocol's HKDF; outputs may alias key.
void KDF1(Hash32& t0, std::span<const uint8_t> key, std::span<const uint8_t> input);
void KDF2(Hash32& t0, Hash32& t1, std::span<const uint8_t> key, std::span<const uint8_t> input);
void KDF3(Hash32& t0, Hash32& t1, Hash32& t2, std::span<const uint8_t> key, std::span<const uint8_t> input);
// Keyed BLAKE2s with a 16-byte output over a ‖ b (key of 1 to 32 bytes).
Mac16 MAC(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b = {});

// Constant time.
bool isZero(std::span<const uint8_t> b);
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
void setZero(std::span<uint8_t> b);
template <size_t N>
void setZero(std::array<uint8_t, N>& a) {
  setZero(std::span<uint8_t>(a));
}

// Cryptographic random bytes.
Error RandomBytes(std::span<uint8_t> out);

// ChaCha20-Poly1305 with a 12-byte nonce. out gets plain.size() + 16 bytes and
// may be plain itself. Open: in holds ciphertext and tag; out gets in.size() - 16.
bool AeadSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kAeadNonceSize> nonce,
              std::span<const uint8_t> plain, std::span<const uint8_t> ad, uint8_t* out);
bool AeadOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kAeadNonceSize> nonce,
              std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out);
// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies); same layout.
bool XAeadSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXAeadNonceSize> nonce,
               std::span<const uint8_t> plain, std::span<const uint8_t> ad, uint8_t* out);
bool XAeadOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXAeadNonceSize> nonce,
               std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out);

// One direction of a transport key pair: the nonce is 4 zero bytes and the
// little-endian counter; no associated data. Safe for concurrent use once
// the key is set. OpenSSL's AEAD (the fastest per core Debian ships: its
// AVX-512 code; bench/wg_aead), with a cipher context per thread and
// direction that keeps the last key set up, so a packet on the same key
// pair only sets its nonce.
class ChaChaPolyAead {
 public:
  ChaChaPolyAead() : id_(NextId()) {}
  explicit ChaChaPolyAead(const Hash32& key) : key_(key), id_(NextId()) {}
  ~ChaChaPolyAead() { setZero(key_); }
  ChaChaPolyAead(const ChaChaPolyAead&) = delete;
  ChaChaPolyAead& operator=(const ChaChaPolyAead&) = delete;

  // Before the object is shared: a new key gets a new identity, so no
  // thread's context keeps using the old one.
  void SetKey(const Hash32& key) {
    key_ = key;
    id_ = NextId();
  }
  bool Seal(uint64_t counter, const uint8_t* plain, size_t len, uint8_t* out) const;
  // len includes the tag; out gets len - 16 bytes.
  bool Open(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const;

 private:
  // Unique for the life of the process, never 0 (a context with no key).
  static uint64_t NextId();

  Hash32 key_{};
  uint64_t id_;
};

}  // namespace qv::wireguard
