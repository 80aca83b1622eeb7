/*
 * Converts keys to and from hex and does the X25519 work behind the private key type. The OpenSSL
 * key objects live in unique_ptrs, so each early return frees them. Failures in the curve
 * functions come back as an all-zero array, while parsing and key generation return an Error.
 */
#include "qv/wireguard/noise_types.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "qv/wireguard/noise.h"

namespace qv::wireguard {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

Result<KeyBytes> KeyFromHex(std::string_view text) {
  // The order of the checks decides the error: 63 digits report the odd length, 62 digits with a
  // bad one the invalid byte, and 62 good ones the wrong size.
  if (text.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  for (char c : text) {
    if (HexDigit(c) < 0) return Error(std::string("encoding/hex: invalid byte: ") + c);
  }
  if (text.size() != 2 * kKeySize) return Error("hex string does not fit the slice");
  KeyBytes out{};
  for (size_t i = 0; i < kKeySize; ++i) {
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31. No -1 can occur here, as the
    // loop above has checked each character.
    out[i] = static_cast<uint8_t>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
  }
  return out;
}

std::string KeyToHex(std::span<const uint8_t, kKeySize> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kKeySize);
  for (uint8_t b : key) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool KeyIsZero(std::span<const uint8_t, kKeySize> key) { return sodium_is_zero(key.data(), key.size()) == 1; }

bool KeyEquals(std::span<const uint8_t, kKeySize> a, std::span<const uint8_t, kKeySize> b) {
  return sodium_memcmp(a.data(), b.data(), kKeySize) == 0;
}

// A byte 0 of 0xff becomes 0xf8 and a byte 31 of 0xff becomes 0x7f. Clamping twice changes nothing
// more.
void NoisePrivateKey::Clamp() {
  (*this)[0] &= 248;
  (*this)[31] = ((*this)[31] & 127) | 64;
}

NoisePublicKey NoisePrivateKey::PublicKey() const {
  NoisePublicKey out{};
  PkeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, data(), kKeySize));
  size_t len = kKeySize;
  if (!pk || EVP_PKEY_get_raw_public_key(pk.get(), out.data(), &len) != 1) out.fill(0);
  return out;
}

KeyBytes NoisePrivateKey::SharedSecret(const NoisePublicKey& pub) const {
  KeyBytes out{};
  PkeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, data(), kKeySize));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), kKeySize));
  // out is still all zero here, the same answer as a failed derivation.
  if (!pk || !peer) return out;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pk.get(), nullptr));
  size_t len = kKeySize;
  // OpenSSL refuses an all-zero result (a low-order point); the zero array we
  // return in that case is what the protocol's callers test for.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    out.fill(0);
  }
  return out;
}

Result<NoisePrivateKey> NewPrivateKey() {
  NoisePrivateKey k{};
  // On failure the error is returned and the partly filled key never leaves this function.
  if (auto err = RandomBytes(k); !err.ok()) return err;
  k.Clamp();
  return k;
}

}  // namespace qv::wireguard
