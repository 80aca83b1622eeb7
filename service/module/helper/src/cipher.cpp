#include "qv/helper/cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "qv/service/logger.h"

namespace qv::helper {
namespace {

constexpr size_t kBlock = 16;

const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_cfb128();
    case 24: return EVP_aes_192_cfb128();
    case 32: return EVP_aes_256_cfb128();
    default: return nullptr;
  }
}

Error KeySizeError(size_t len) { return Error("crypto/aes: invalid key size " + std::to_string(len)); }

// CFB over `in` with `iv`; CFB keeps the length, so out.size() == in.size().
Result<std::string> Cfb(std::string_view key, std::string_view iv, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(in.size(), '\0');
  int n = 0, tail = 0;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), CipherFor(key.size()), nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    return Error("crypto/aes: cipher failure");
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return Error("illegal base64 data at input byte " + std::to_string(clean.size()));
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = clean[i + k];
      bool last = i + 4 == clean.size();
      if (c == '=' && last && k >= 2 && (k == 3 || clean[i + 3] == '=')) {
        v[k] = 0;
        pad++;
        continue;
      }
      v[k] = Base64Value(c);
      if (v[k] < 0 || pad > 0) return Error("illegal base64 data at input byte " + std::to_string(i + k));
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(w & 0xff);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto bad = [](char c) {
    return Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(c), c));
  };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0) return bad(text[i]);
    if (lo < 0) return bad(text[i + 1]);
    out += static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    if (val(text.back()) < 0) return bad(text.back());
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

Result<std::string> Encrypt(std::string_view key, std::string_view plain) {
  if (!CipherFor(key.size())) {
    Error err = KeySizeError(key.size());
    QVLOG("Error: NewCipher({} bytes) = {}\n", key.size(), err);
    return err;
  }
  std::string iv(kBlock, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kBlock) != 1) return Error("crypto/rand: read failed");
  auto body = Cfb(key, iv, plain, true);
  if (!body.ok()) return body.error();
  return Base64Encode(iv + *body);
}

Result<std::string> Decrypt(std::string_view key, std::string_view enciphered) {
  if (!CipherFor(key.size())) return KeySizeError(key.size());
  if (enciphered.size() < kBlock) return Error("ciphertext too short");
  auto raw = Base64Decode(enciphered);
  if (!raw.ok()) return raw.error();
  if (raw->size() < kBlock) return Error("ciphertext too short");
  return Cfb(key, std::string_view(*raw).substr(0, kBlock), std::string_view(*raw).substr(kBlock), false);
}

Result<std::string> AesDecryptHex(std::string_view hex, std::string_view key) {
  if (hex.empty()) return Error("text is empty");
  auto raw = HexDecode(hex);
  if (!raw.ok()) return raw.error();
  if (!CipherFor(key.size())) return KeySizeError(key.size());
  if (raw->size() < kBlock) return Error("ciphertext too short");
  return Cfb(key, std::string_view(*raw).substr(0, kBlock), std::string_view(*raw).substr(kBlock), false);
}

}  // namespace qv::helper
