#include "page_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sqlcipher/sqlite3.h>

#include <cstring>
#include <mutex>

// SQLCipher 3.4's cipher interface as its library exports it (it installs
// no header for it): a table of functions, each given the context that
// ctx_init made for one side (read or write) of one database's codec.
extern "C" {
struct sqlcipher_provider {
  int (*activate)(void* ctx);
  int (*deactivate)(void* ctx);
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, unsigned char* hmac_key, int key_sz, unsigned char* in, int in_sz, unsigned char* in2,
              int in2_sz, unsigned char* out);
  int (*kdf)(void* ctx, const unsigned char* pass, int pass_sz, unsigned char* salt, int salt_sz, int workfactor,
             int key_sz, unsigned char* key);
  int (*cipher)(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv, unsigned char* in, int in_sz,
                unsigned char* out);
  int (*set_cipher)(void* ctx, const char* cipher_name);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx);
  int (*ctx_copy)(void* target_ctx, void* source_ctx);
  int (*ctx_cmp)(void* c1, void* c2);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
};
int sqlcipher_register_provider(sqlcipher_provider* p);
// Counts one more keyed user, registering SQLCipher's own table if none is.
void sqlcipher_activate();
// Zeroed (and locked in memory where it can be); sqlcipher_free wipes first.
void* sqlcipher_malloc(int sz);
void sqlcipher_free(void* ptr, int sz);
}

namespace qv::agent::storage {

namespace {

constexpr int kMaxKey = 64;  // SQLCipher's largest key
constexpr int kHmacSize = 20;  // SHA-1
constexpr int kEncrypt = 1;  // SQLCipher's mode for writing a page

// A cipher context keyed once and re-initialised with only a new IV while
// the key stays the same.
struct KeyedCipher {
  EVP_CIPHER_CTX* ctx;
  unsigned char key[kMaxKey];
  int key_sz;
};

// One codec side's state. Allocated by sqlcipher_malloc, so zero at first
// and wiped when freed; SQLCipher uses one side from one connection at a
// time, so nothing here is shared between threads.
struct SideCtx {
  const EVP_CIPHER* named;  // what SQLCipher asked for: its name and sizes
  EVP_CIPHER* fetched;  // the same cipher fetched once, for the pages
  KeyedCipher by_mode[2];  // [0] decrypts, [1] encrypts
  EVP_MAC_CTX* mac;
  unsigned char mac_key[kMaxKey];
  int mac_key_sz;
};

SideCtx* Side(void* ctx) { return static_cast<SideCtx*>(ctx); }

// Wipes the held copies of the keys: the next page keys its context again.
void ForgetKeys(SideCtx* c) {
  for (KeyedCipher& k : c->by_mode) {
    OPENSSL_cleanse(k.key, sizeof k.key);
    k.key_sz = -1;
  }
  OPENSSL_cleanse(c->mac_key, sizeof c->mac_key);
  c->mac_key_sz = -1;
}

bool SameKey(const unsigned char* held, int held_sz, const unsigned char* key, int key_sz) {
  return held_sz == key_sz && CRYPTO_memcmp(held, key, static_cast<size_t>(key_sz)) == 0;
}

int Activate(void*) { return SQLITE_OK; }  // OpenSSL 3 sets itself up
const char* ProviderName(void*) { return "openssl"; }
const char* ProviderVersion(void*) { return OPENSSL_VERSION_TEXT; }
int FipsStatus(void*) { return 0; }

int AddRandom(void*, void* buffer, int length) {
  RAND_add(buffer, length, 0);
  return SQLITE_OK;
}

int Random(void*, void* buffer, int length) {
  return RAND_bytes(static_cast<unsigned char*>(buffer), length) == 1 ? SQLITE_OK : SQLITE_ERROR;
}

int Kdf(void*, const unsigned char* pass, int pass_sz, unsigned char* salt, int salt_sz, int workfactor, int key_sz,
        unsigned char* key) {
  return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass), pass_sz, salt, salt_sz, workfactor, key_sz, key) == 1
             ? SQLITE_OK
             : SQLITE_ERROR;
}

// HMAC-SHA1 of in and in2 (the page and its number); SQLCipher compares or
// stores out.
bool Mac(SideCtx* c, const unsigned char* key, int key_sz, const unsigned char* in, int in_sz, const unsigned char* in2,
         int in2_sz, unsigned char* out) {
  if (key_sz > kMaxKey) return false;
  if (c->mac == nullptr) {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return false;
    c->mac = EVP_MAC_CTX_new(hmac);
    EVP_MAC_free(hmac);  // the context holds its own reference
    if (c->mac == nullptr) return false;
    c->mac_key_sz = -1;
  }
  if (SameKey(c->mac_key, c->mac_key_sz, key, key_sz)) {
    if (EVP_MAC_init(c->mac, nullptr, 0, nullptr) != 1) return false;  // same key: only restart
  } else {
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    c->mac_key_sz = -1;  // unkeyed until the init below succeeds
    if (EVP_MAC_init(c->mac, key, static_cast<size_t>(key_sz), params) != 1) return false;
    std::memcpy(c->mac_key, key, static_cast<size_t>(key_sz));
    c->mac_key_sz = key_sz;
  }
  size_t len = 0;
  return EVP_MAC_update(c->mac, in, static_cast<size_t>(in_sz)) == 1 &&
         EVP_MAC_update(c->mac, in2, static_cast<size_t>(in2_sz)) == 1 &&
         EVP_MAC_final(c->mac, out, &len, kHmacSize) == 1 && len == kHmacSize;
}

int Hmac(void* ctx, unsigned char* key, int key_sz, unsigned char* in, int in_sz, unsigned char* in2, int in2_sz,
         unsigned char* out) {
  if (Mac(Side(ctx), key, key_sz, in, in_sz, in2, in2_sz, out)) return SQLITE_OK;
  // SQLCipher does not look at the result: a zero MAC fails every check.
  std::memset(out, 0, kHmacSize);
  return SQLITE_ERROR;
}

// One page through the cipher, without padding (pages are whole blocks).
bool Crypt(SideCtx* c, int mode, const unsigned char* key, int key_sz, const unsigned char* iv, const unsigned char* in,
           int in_sz, unsigned char* out) {
  if (c->fetched == nullptr || key_sz > kMaxKey) return false;
  KeyedCipher& k = c->by_mode[mode == kEncrypt ? 1 : 0];
  if (k.ctx == nullptr) {
    k.ctx = EVP_CIPHER_CTX_new();
    if (k.ctx == nullptr) return false;
    k.key_sz = -1;
  }
  if (SameKey(k.key, k.key_sz, key, key_sz)) {
    if (EVP_CipherInit_ex(k.ctx, nullptr, nullptr, nullptr, iv, mode) != 1) return false;
  } else {
    k.key_sz = -1;
    if (EVP_CipherInit_ex(k.ctx, c->fetched, nullptr, key, iv, mode) != 1) return false;
    // The context keeps this through its restarts (each init passes it on
    // to the cipher again), so the last block of a decrypted page is never
    // held back as padding.
    if (EVP_CIPHER_CTX_set_padding(k.ctx, 0) != 1) return false;
    std::memcpy(k.key, key, static_cast<size_t>(key_sz));
    k.key_sz = key_sz;
  }
  int n = 0;
  int last = 0;
  if (EVP_CipherUpdate(k.ctx, out, &n, in, in_sz) != 1) return false;
  if (EVP_CipherFinal_ex(k.ctx, out + n, &last) != 1) return false;
  return n + last == in_sz;
}

int Cipher(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv, unsigned char* in, int in_sz,
           unsigned char* out) {
  if (Crypt(Side(ctx), mode, key, key_sz, iv, in, in_sz, out)) return SQLITE_OK;
  std::memset(out, 0, static_cast<size_t>(in_sz));  // nothing half-done leaves here
  return SQLITE_ERROR;
}

int SetCipher(void* ctx, const char* name) {
  SideCtx* c = Side(ctx);
  const EVP_CIPHER* named = EVP_get_cipherbyname(name);
  EVP_CIPHER* fetched = named != nullptr ? EVP_CIPHER_fetch(nullptr, name, nullptr) : nullptr;
  if (fetched == nullptr) return SQLITE_ERROR;
  EVP_CIPHER_free(c->fetched);
  c->named = named;
  c->fetched = fetched;
  ForgetKeys(c);  // keyed for another cipher
  return SQLITE_OK;
}

const char* GetCipher(void* ctx) { return EVP_CIPHER_get0_name(Side(ctx)->named); }
int KeySize(void* ctx) { return EVP_CIPHER_get_key_length(Side(ctx)->named); }
int IvSize(void* ctx) { return EVP_CIPHER_get_iv_length(Side(ctx)->named); }
int BlockSize(void* ctx) { return EVP_CIPHER_get_block_size(Side(ctx)->named); }
int HmacSize(void*) { return kHmacSize; }

// SQLCipher copies one side's settings to the other; each keeps its own
// OpenSSL contexts, keyed again at their next page.
int CtxCopy(void* target, void* source) {
  SideCtx* t = Side(target);
  const SideCtx* s = Side(source);
  if (t == s) return SQLITE_OK;
  if (s->fetched != nullptr && EVP_CIPHER_up_ref(s->fetched) != 1) return SQLITE_ERROR;
  EVP_CIPHER_free(t->fetched);
  t->named = s->named;
  t->fetched = s->fetched;
  ForgetKeys(t);  // the target's keys are about to change
  return SQLITE_OK;
}

int CtxCmp(void* c1, void* c2) { return Side(c1)->named == Side(c2)->named; }

int CtxInit(void** ctx) {
  *ctx = sqlcipher_malloc(sizeof(SideCtx));
  if (*ctx == nullptr) return SQLITE_NOMEM;
  ForgetKeys(Side(*ctx));  // nothing keyed yet
  return SQLITE_OK;
}

int CtxFree(void** ctx) {
  SideCtx* c = Side(*ctx);
  if (c == nullptr) return SQLITE_OK;
  for (KeyedCipher& k : c->by_mode) EVP_CIPHER_CTX_free(k.ctx);
  EVP_MAC_CTX_free(c->mac);
  EVP_CIPHER_free(c->fetched);
  sqlcipher_free(c, sizeof(SideCtx));  // wipes the held keys
  *ctx = nullptr;
  return SQLITE_OK;
}

constexpr sqlcipher_provider kStoreCipher = {
    Activate, Activate, ProviderName, AddRandom, Random,  Hmac,     Kdf,    Cipher,  SetCipher,  GetCipher,
    KeySize,  IvSize,   BlockSize,    HmacSize,  CtxCopy, CtxCmp,   CtxInit, CtxFree, FipsStatus, ProviderVersion,
};

}  // namespace

void UseStorePageCipher() {
  static std::once_flag once;
  std::call_once(once, [] {
    // SQLCipher frees the registered table and puts its own back when its
    // last keyed connection closes: one activation of our own, held for the
    // life of the process, keeps the table below registered from here on.
    sqlcipher_activate();
    // SQLCipher frees the table it replaces with sqlcipher_free: ours must
    // come from its heap too.
    auto* p = static_cast<sqlcipher_provider*>(sqlcipher_malloc(sizeof(sqlcipher_provider)));
    if (p == nullptr) return;  // SQLCipher's own cipher stays: slower, same pages
    *p = kStoreCipher;
    // Under the master mutex, as SQLCipher's own set-up reads and registers.
    sqlite3_mutex* master = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MASTER);
    sqlite3_mutex_enter(master);
    sqlcipher_register_provider(p);
    sqlite3_mutex_leave(master);
  });
}

}  // namespace qv::agent::storage
