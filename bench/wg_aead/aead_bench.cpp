// ChaCha20-Poly1305 throughput on one core, for choosing the implementation
// the tunnel seals and opens with (not a test). Each case seals (or opens) a
// buffer of the given size in place, with a fresh counter each time, as the
// tunnel does: "engine" is the tunnel's own ChaChaPolyAead, "sodium" and
// "evp_reused" the libraries called directly (OpenSSL with one context whose
// key stays set, only the nonce changing).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "qv/wireguard/noise.h"

using qv::wireguard::ChaChaPolyAead;
using qv::wireguard::Hash32;
using qv::wireguard::kAeadTagSize;

namespace {

// Measures sealing and opening through three implementations at two payload sizes, with the same
// fixed key throughout. Each buffer holds the payload followed by room for the tag, and Finish
// turns the iteration count into a byte rate. Seal cases encrypt their own previous output again
// under the next counter, so they need no copy. Open cases restore a sealed message before each
// pass, and BM_CopyOnly measures that copy alone.
Hash32 Key() {
  Hash32 k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

// Four zero bytes followed by the 64-bit counter, low byte first: counter 9 becomes 00 00 00 00 09
// and seven zeros. BM_EvpReusedOpen relies on this matching the engine's layout, as it opens what
// the engine sealed.
void Nonce(uint64_t counter, uint8_t out[12]) {
  std::memset(out, 0, 4);
  std::memcpy(out + 4, &counter, 8);  // little-endian machine
}

// Counts payload only, without the tag, so 1000 iterations at 1420 bytes report 1,420,000 bytes.
void Finish(benchmark::State& state, size_t len) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_EngineSeal(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + kAeadTagSize, 0x5a);
  ChaChaPolyAead aead(Key());
  uint64_t c = 0;
  for (auto _ : state) {
    // Input and output are the same buffer, so each pass encrypts the last ciphertext; the
    // cipher's work does not depend on the data's content.
    if (!aead.Seal(c++, buf.data(), len, buf.data())) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(buf.data());
  }
  Finish(state, len);
}

void BM_EngineOpen(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> plain(len, 0x5a), sealed(len + kAeadTagSize), work(len + kAeadTagSize);
  ChaChaPolyAead aead(Key());
  (void)aead.Seal(9, plain.data(), len, sealed.data());
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), sealed.size());  // opening in place destroys it
    // The counter must be the 9 used for sealing, and the length includes the tag; otherwise
    // authentication fails.
    if (!aead.Open(9, work.data(), work.size(), work.data())) state.SkipWithError("open failed");
  }
  Finish(state, len);
}

void BM_SodiumSeal(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, as on repeated runs, so only
  // negative values are failures.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + kAeadTagSize, 0x5a);
  Hash32 key = Key();
  uint8_t nonce[12];
  uint64_t c = 0;
  for (auto _ : state) {
    Nonce(c++, nonce);
    // The detached form writes the tag to the address given, here directly behind the ciphertext.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + len, nullptr, buf.data(), len, nullptr,
                                                       0, nullptr, nonce, key.data());
    benchmark::DoNotOptimize(buf.data());
  }
  Finish(state, len);
}

void BM_SodiumOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  size_t len = static_cast<size_t>(state.range(0));
  // sealed starts out as the plaintext and is encrypted in place below, the tag overwriting its
  // last bytes.
  std::vector<uint8_t> sealed(len + kAeadTagSize, 0x5a), work(len + kAeadTagSize);
  Hash32 key = Key();
  uint8_t nonce[12];
  Nonce(9, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + len, nullptr, sealed.data(), len,
                                                     nullptr, 0, nullptr, nonce, key.data());
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    // A non-zero result means the tag did not match.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(work.data(), nullptr, work.data(), len, work.data() + len,
                                                           nullptr, 0, nonce, key.data()) != 0)
      state.SkipWithError("open failed");
  }
  Finish(state, len);
}

void BM_EvpReusedSeal(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + kAeadTagSize, 0x5a);
  Hash32 key = Key();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Fetching looks the algorithm up among the providers, so it is done once, outside the timed
  // loop.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  (void)EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  uint8_t nonce[12];
  uint64_t c = 0;
  for (auto _ : state) {
    Nonce(c++, nonce);
    int n = 0;
    // Null cipher and key keep those set before the loop, and only the nonce changes. The order is
    // fixed: the tag can be read only after Final. Final itself adds no bytes for this cipher, so
    // pointing it at the tag's place does no harm.
    bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(len)) == 1 &&
              EVP_EncryptFinal_ex(ctx, buf.data() + len, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, buf.data() + len) == 1;
    if (!ok) state.SkipWithError("seal failed");
  }
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  Finish(state, len);
}

// Opens a message sealed by the engine, so it succeeds only if both agree on key, nonce and tag
// position.
void BM_EvpReusedOpen(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> plain(len, 0x5a), sealed(len + kAeadTagSize), work(len + kAeadTagSize);
  ChaChaPolyAead aead(Key());
  (void)aead.Seal(9, plain.data(), len, sealed.data());
  Hash32 key = Key();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  (void)EVP_DecryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  uint8_t nonce[12];
  Nonce(9, nonce);
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    int n = 0;
    // The expected tag has to be set before Final, which is the call that compares it. Update has
    // already written the plaintext by then.
    bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, work.data(), &n, work.data(), static_cast<int>(len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, work.data() + len) == 1 &&
              EVP_DecryptFinal_ex(ctx, work.data() + len, &n) == 1;
    if (!ok) state.SkipWithError("open failed");
  }
  // The fetched cipher is a reference of our own and is released separately from the context.
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  Finish(state, len);
}

// The copy every open case makes first (to subtract from the open figures).
void BM_CopyOnly(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  // Tag bytes are copied too, as in the open cases, though Finish counts only len.
  std::vector<uint8_t> a(len + kAeadTagSize, 1), b(len + kAeadTagSize);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  Finish(state, len);
}

}  // namespace

// Continues the BENCHMARK expression, so each case runs twice, reading its size from
// state.range(0).
#define SIZES ->Arg(1420)->Arg(65536)
BENCHMARK(BM_EngineSeal) SIZES;
BENCHMARK(BM_SodiumSeal) SIZES;
BENCHMARK(BM_EvpReusedSeal) SIZES;
BENCHMARK(BM_EngineOpen) SIZES;
BENCHMARK(BM_SodiumOpen) SIZES;
BENCHMARK(BM_EvpReusedOpen) SIZES;
BENCHMARK(BM_CopyOnly) SIZES;
