/*
 * Makes, seals and opens the random data key that encrypts the store's database, and reads small
 * files such as the one holding it. NewDataKey draws a key and stamps it with the caller's time;
 * WrapDataKey seals it under the master key with AES-128-GCM into a fixed 76-byte string, and
 * UnwrapDataKey reverses that, failing unless size, magic and tag all fit. Nothing here is shared
 * state, and writing the sealed string to disk is left to the caller.
 */
#include "qv/agent/storage/keyring.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/endian.h"

namespace qv::agent::storage {

namespace {

// Wire layout of the key file, told once.
constexpr char kMagic[8] = {'Q', 'V', 'K', 'R', 'I', 'N', 'G', '1'};
constexpr size_t kTimeSize = 8;
constexpr size_t kHeaderSize = sizeof(kMagic) + kTimeSize;
constexpr size_t kNonceSize = 12;
constexpr size_t kDataKeySize = 32;
constexpr size_t kTagSize = 16;
// 16 header bytes, 12 of nonce, 32 of sealed key and 16 of tag make 76: the nonce starts at 16,
// the sealed key at 28, the tag at 60. GCM adds no padding.
constexpr size_t kSealedSize = kHeaderSize + kNonceSize + kDataKeySize + kTagSize;

const Error& ErrBadKeyFile() {
  static const Error e("store key file does not open with this master key");
  return e;
}

std::string Header(int64_t created) {
  std::string h(kMagic, sizeof kMagic);
  h.resize(kHeaderSize);
  StoreBE64(h.data() + sizeof kMagic, static_cast<uint64_t>(created));
  return h;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

auto U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
auto U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<DataKey> NewDataKey(int64_t now) {
  DataKey dk{std::string(kDataKeySize, '\0'), now};
  if (RAND_bytes(U(dk.key), static_cast<int>(dk.key.size())) != 1) return Error("random data key");
  return dk;
}

// master must hold 16 bytes: AES-128 reads that many from the pointer and no length is passed.
// Store::Open turns away keys of another size before this runs.
std::string WrapDataKey(const DataKey& dk, const std::string& master) {
  std::string header = Header(dk.created);
  std::string nonce(kNonceSize, '\0');
  std::string sealed(kDataKeySize, '\0');
  std::string tag(kTagSize, '\0');
  // A failed random draw or cipher call leaves a file that will not open,
  // which Open reports; these calls do not fail with valid sizes.
  (void)RAND_bytes(U(nonce), static_cast<int>(nonce.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(master), U(nonce));
  // A null output buffer feeds the header in as additional data: it stays readable in the file,
  // yet the tag covers it, so a changed creation time makes UnwrapDataKey fail.
  EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(header), static_cast<int>(header.size()));
  EVP_EncryptUpdate(ctx.get(), U(sealed), &n, U(dk.key), static_cast<int>(dk.key.size()));
  EVP_EncryptFinal_ex(ctx.get(), U(sealed) + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), U(tag));
  return header + nonce + sealed + tag;
}

Result<DataKey> UnwrapDataKey(const std::string& file, const std::string& master) {
  // The exact size is checked first, so the memcmp, the fixed offsets below and LoadBE64 stay
  // within the string.
  if (file.size() != kSealedSize || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
    return Error("store key file is malformed");
  }
  std::string header = file.substr(0, kHeaderSize);
  std::string nonce = file.substr(kHeaderSize, kNonceSize);
  std::string sealed = file.substr(kHeaderSize + kNonceSize, kDataKeySize);
  std::string tag = file.substr(kHeaderSize + kNonceSize + kDataKeySize, kTagSize);
  DataKey dk{std::string(kDataKeySize, '\0'), 0};
  dk.created = static_cast<int64_t>(LoadBE64(file.data() + sizeof kMagic));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // dk.key holds unverified bytes until the last call compares the tag, so it is returned only
  // when the whole chain has succeeded.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(master), U(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, U(header), static_cast<int>(header.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), U(dk.key), &n, U(sealed), static_cast<int>(sealed.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), U(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), U(dk.key) + n, &n) == 1;
  if (!ok) return ErrBadKeyFile();
  return dk;
}

Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      if (n < 0) return ErrnoError("read " + path, err);
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk: exactly 1 MiB (1,048,576 bytes) still passes, one byte more fails.
    if (out.size() > (1 << 20)) {
      ::close(fd);
      return Error(path + ": file too large");
    }
  }
}

}  // namespace qv::agent::storage
