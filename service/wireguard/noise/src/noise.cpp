/*
 * Computes the hashes, key derivations, MACs and AEAD operations of the handshake and the
 * transport. The KDFs rest on HMAC2, which builds its result in a local so that outputs may
 * overlap inputs. The general ChaCha20-Poly1305 functions load the key into a per-thread context
 * on each call, while ChaChaPolyAead has separate per-thread contexts and reloads the key when the
 * identity they hold differs. Hash, HMAC and MAC failures yield zero bytes; AEAD failures return
 * false. InitProtocol must come before the first read of the initial hash, because the choice is
 * looked up at each read.
 */
#include "qv/wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "qv/endian.h"

namespace qv::wireguard {
namespace {

struct Constants {
  Hash32 chainKey;
  Hash32 hash;
};

// The chain key is the hash of the construction name, and the hash is taken over chain key ‖
// identifier. Just the second depends on the identifier, so both protocol variants start from the
// same chain key and part at the hash.
Constants Compute(std::string_view identifier) {
  Constants c;
  c.chainKey = Blake2s(Bytes(kNoiseConstruction));
  c.hash = Blake2s(c.chainKey, Bytes(identifier));
  return c;
}

// A function-local static: computed at first use, once even when threads race for it, so the
// returned references stay valid for the rest of the run.
const Constants& Standard() {
  static const Constants c = Compute(kWireGuardIdentifier);
  return c;
}
const Constants& Own() {
  static const Constants c = Compute(kQvV2Identifier);
  return c;
}

std::atomic<bool> g_useOwn{false};

// Fetched once and kept for the life of the process, which spares each hash the provider lookup.
// The MAC and cipher getters below do the same.
const EVP_MD* Blake2sMd() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

const EVP_CIPHER* ChaChaCipher() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// One cipher context per thread: encryption workers share key pairs.
EVP_CIPHER_CTX* ThreadCipherCtx() {
  // The destructor frees the context when its thread ends.
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Holder h;
  return h.ctx;
}

bool ChaChaSeal(const uint8_t* key, const uint8_t* nonce, const uint8_t* plain, size_t len, const uint8_t* ad,
                size_t adLen, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = ThreadCipherCtx();
  int n = 0;
  // Cipher, key and nonce are all set again here, so whatever an earlier call on this thread left
  // in the context, even a failed one, has no effect.
  if (!ctx || EVP_EncryptInit_ex2(ctx, ChaChaCipher(), key, nonce, nullptr) != 1) return false;
  if (adLen > 0 && EVP_EncryptUpdate(ctx, nullptr, &n, ad, static_cast<int>(adLen)) != 1) return false;
  if (len > 0 && EVP_EncryptUpdate(ctx, out, &n, plain, static_cast<int>(len)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, out + len, &n) != 1) return false;
  // Final adds no bytes for this cipher, so the tag lands directly behind the ciphertext: 32 plain
  // bytes fill out[0..31] and the tag out[32..47].
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + len) == 1;
}

bool ChaChaOpen(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t len, const uint8_t* ad,
                size_t adLen, uint8_t* out) {
  if (len < kAeadTagSize) return false;
  // The tag is the last 16 bytes: for len 48, 32 bytes of ciphertext and the tag at in + 32.
  size_t plainLen = len - kAeadTagSize;
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, in + plainLen, kAeadTagSize);  // out may overwrite in
  EVP_CIPHER_CTX* ctx = ThreadCipherCtx();
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx, ChaChaCipher(), key, nonce, nullptr) != 1) return false;
  if (adLen > 0 && EVP_DecryptUpdate(ctx, nullptr, &n, ad, static_cast<int>(adLen)) != 1) return false;
  if (plainLen > 0 && EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(plainLen)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return false;
  // The tag is compared here, after the plaintext has been written to out; on false the caller
  // must not use what out holds.
  return EVP_DecryptFinal_ex(ctx, out + plainLen, &n) == 1;
}

}  // namespace

// Flips the flag only. Values a caller has already copied from the getters below keep the
// identifier they were made with.
void InitProtocol(std::string_view version) { g_useOwn.store(version == "v2"); }

const Hash32& InitialChainKey() { return g_useOwn.load() ? Own().chainKey : Standard().chainKey; }
const Hash32& InitialHash() { return g_useOwn.load() ? Own().hash : Standard().hash; }

Hash32 Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Hash32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, Blake2sMd(), nullptr) == 1 && EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) out.fill(0);
  return out;
}

void mixHash(Hash32& dst, const Hash32& h, std::span<const uint8_t> data) { dst = Blake2s(h, data); }

void HMAC1(Hash32& dst, std::span<const uint8_t> key, std::span<const uint8_t> in) {
  HMAC2(dst, key, in, {});
}

void HMAC2(Hash32& dst, std::span<const uint8_t> key, std::span<const uint8_t> in0, std::span<const uint8_t> in1) {
  uint8_t keyCopy[64];
  size_t keyLen = std::min(key.size(), sizeof keyCopy);
  std::memcpy(keyCopy, key.data(), keyLen);
  // The one-shot HMAC call takes a single buffer, so both parts are joined first.
  std::vector<uint8_t> msg(in0.begin(), in0.end());
  msg.insert(msg.end(), in1.begin(), in1.end());
  // An empty vector may have a null data pointer; HMAC gets a valid address with length 0 instead.
  static const uint8_t kEmpty = 0;
  const uint8_t* data = msg.empty() ? &kEmpty : msg.data();
  unsigned int len = 0;
  Hash32 out{};
  if (HMAC(Blake2sMd(), keyCopy, static_cast<int>(keyLen), data, msg.size(), out.data(), &len) == nullptr) {
    out.fill(0);
  }
  // Written after the inputs have been consumed, which is what lets dst alias them; Kdf relies on
  // it when it passes prev as both output and input.
  dst = out;
  // Both copies can hold key material, so they are wiped before their memory is released.
  sodium_memzero(keyCopy, sizeof keyCopy);
  sodium_memzero(msg.data(), msg.size());
}

namespace {

// prk = HMAC(key, input); t(i) = HMAC(prk, t(i-1) ‖ i).
void Kdf(Hash32* outs[], int count, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  // Kept in a local because the outputs may alias key: once prk exists, key is not read again. For
  // two outputs, t1 = HMAC(prk, 0x01) and t2 = HMAC(prk, t1 ‖ 0x02).
  Hash32 prk;
  HMAC1(prk, key, input);
  Hash32 prev{};
  for (int i = 0; i < count; ++i) {
    uint8_t counter = static_cast<uint8_t>(i + 1);
    if (i == 0) {
      // The first block has no predecessor; feeding in the zeroed prev would give a different
      // result from the protocol's.
      HMAC1(prev, prk, {&counter, 1});
    } else {
      HMAC2(prev, prk, prev, {&counter, 1});
    }
    *outs[i] = prev;
  }
  setZero(prk);
  setZero(prev);
}

}  // namespace

void KDF1(Hash32& t0, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Hash32* outs[] = {&t0};
  Kdf(outs, 1, key, input);
}

void KDF2(Hash32& t0, Hash32& t1, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Hash32* outs[] = {&t0, &t1};
  Kdf(outs, 2, key, input);
}

void KDF3(Hash32& t0, Hash32& t1, Hash32& t2, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Hash32* outs[] = {&t0, &t1, &t2};
  Kdf(outs, 3, key, input);
}

Mac16 MAC(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Mac16 out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  size_t size = out.size();
  // BLAKE2s mixes the output length into its starting state, so a 16-byte MAC is not the first
  // half of a 32-byte one. The size must therefore be set at init, not by cutting the result.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 && EVP_MAC_update(ctx, a.data(), a.size()) == 1 &&
            EVP_MAC_update(ctx, b.data(), b.size()) == 1 && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) out.fill(0);
  return out;
}

bool isZero(std::span<const uint8_t> b) { return sodium_is_zero(b.data(), b.size()) == 1; }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The length test comes first because sodium_memcmp reads the same number of bytes from both. It
  // may return early: lengths are not hidden, contents are.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void setZero(std::span<uint8_t> b) { sodium_memzero(b.data(), b.size()); }

Error RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error("crypto/rand: random source failed");
  return Error();
}

bool AeadSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kAeadNonceSize> nonce,
              std::span<const uint8_t> plain, std::span<const uint8_t> ad, uint8_t* out) {
  return ChaChaSeal(key.data(), nonce.data(), plain.data(), plain.size(), ad.data(), ad.size(), out);
}

bool AeadOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kAeadNonceSize> nonce,
              std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out) {
  return ChaChaOpen(key.data(), nonce.data(), in.data(), in.size(), ad.data(), ad.size(), out);
}

namespace {
void SodiumInit() {
  // The static makes the call happen once, on first use, also when several threads arrive
  // together.
  static const int once = sodium_init();
  (void)once;
}
}  // namespace

bool XAeadSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXAeadNonceSize> nonce,
               std::span<const uint8_t> plain, std::span<const uint8_t> ad, uint8_t* out) {
  SodiumInit();
  unsigned long long len = 0;
  // Combined mode: the 16-byte tag follows the ciphertext in out. The null argument is the secret
  // nonce, which this construction does not use.
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                                    nonce.data(), key.data()) == 0;
}

bool XAeadOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXAeadNonceSize> nonce,
               std::span<const uint8_t> in, std::span<const uint8_t> ad, uint8_t* out) {
  SodiumInit();
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, in.data(), in.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

namespace {
// Counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00. A counter must not be sealed twice under
// one key, since that repeats the nonce.
void CounterNonce(uint64_t counter, uint8_t nonce[kAeadNonceSize]) {
  std::memset(nonce, 0, 4);
  StoreLE64(nonce + 4, counter);
}
}  // namespace

namespace {
// A transport cipher context of this thread for one direction, and which
// key (ChaChaPolyAead identity) it holds set up; 0 for none.
struct KeyedCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint64_t keyId = 0;
  ~KeyedCtx() { EVP_CIPHER_CTX_free(ctx); }
};
// Sealing and opening have separate contexts because a context is set up for one direction; a
// thread that alternates between both keeps its two keys loaded.
KeyedCtx& SealCtx() {
  thread_local KeyedCtx c;
  return c;
}
KeyedCtx& OpenCtx() {
  thread_local KeyedCtx c;
  return c;
}
}  // namespace

uint64_t ChaChaPolyAead::NextId() {
  // Starting at 1 leaves 0 for a context without a key. Relaxed order suffices, as nothing but the
  // uniqueness of the number matters.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool ChaChaPolyAead::Seal(uint64_t counter, const uint8_t* plain, size_t len, uint8_t* out) const {
  uint8_t nonce[kAeadNonceSize];
  CounterNonce(counter, nonce);
  KeyedCtx& k = SealCtx();
  if (k.ctx == nullptr) return false;
  // Compared by identity, not by object address: a new object at a freed one's address would
  // otherwise match a context that still holds the old key.
  bool same = k.keyId == id_;
  k.keyId = 0;  // until this call has succeeded
  int n = 0;
  // With a null cipher and key OpenSSL keeps those already in the context and takes just the new
  // nonce, which skips the key setup.
  bool ok = (same ? EVP_EncryptInit_ex2(k.ctx, nullptr, nullptr, nonce, nullptr)
                  : EVP_EncryptInit_ex2(k.ctx, ChaChaCipher(), key_.data(), nonce, nullptr)) == 1 &&
            (len == 0 || EVP_EncryptUpdate(k.ctx, out, &n, plain, static_cast<int>(len)) == 1) &&
            EVP_EncryptFinal_ex(k.ctx, out + len, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(k.ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + len) == 1;
  if (ok) k.keyId = id_;
  return ok;
}

bool ChaChaPolyAead::Open(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const {
  if (len < kAeadTagSize) return false;
  uint8_t nonce[kAeadNonceSize];
  CounterNonce(counter, nonce);
  size_t plainLen = len - kAeadTagSize;
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, in + plainLen, kAeadTagSize);  // out may overwrite in
  KeyedCtx& k = OpenCtx();
  if (k.ctx == nullptr) return false;
  bool same = k.keyId == id_;
  // Cleared first, so that a failed init leaves no claim to a key and the next call does the full
  // setup.
  k.keyId = 0;
  int n = 0;
  bool set = (same ? EVP_DecryptInit_ex2(k.ctx, nullptr, nullptr, nonce, nullptr)
                   : EVP_DecryptInit_ex2(k.ctx, ChaChaCipher(), key_.data(), nonce, nullptr)) == 1;
  if (!set) return false;
  // The key stays usable whether or not this message's tag holds.
  k.keyId = id_;
  // An input of exactly 16 bytes is a tag alone, so the update is skipped and the tag still
  // checked. Otherwise out is filled before Final judges the tag, and must be discarded on false.
  return (plainLen == 0 || EVP_DecryptUpdate(k.ctx, out, &n, in, static_cast<int>(plainLen)) == 1) &&
         EVP_CIPHER_CTX_ctrl(k.ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(k.ctx, out + plainLen, &n) == 1;
}

}  // namespace qv::wireguard
