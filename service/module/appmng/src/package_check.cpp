#include "qv/appmng/package_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qv/safe_open.h"

namespace qv::appmng {
namespace {

constexpr size_t kBlock = 1 << 20;
// A P-256 number has 64 digits; anything much longer is not a signature.
constexpr size_t kMaxSignaturePart = 256;

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Sig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<BIGNUM*> ReadHex(const std::string& s) {
  if (s.empty() || s.size() > kMaxSignaturePart) return Error("sign format error: bad number length");
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Error("sign format error: not a hexadecimal number");
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, s.c_str()) == 0) return Error("sign format error: not a hexadecimal number");
  return bn;
}

}  // namespace

struct StreamDigest::State {
  MdCtx md5{EVP_MD_CTX_new()}, sha{EVP_MD_CTX_new()};
  PackageDigests d;
};

StreamDigest::StreamDigest() : s_(new State) { Reset(); }
StreamDigest::~StreamDigest() { delete s_; }

void StreamDigest::Reset() {
  EVP_DigestInit_ex(s_->md5.get(), EVP_md5(), nullptr);
  EVP_DigestInit_ex(s_->sha.get(), EVP_sha256(), nullptr);
  s_->d = PackageDigests{};
}

void StreamDigest::Update(const char* data, size_t n) {
  if (s_->d.head.size() < 4) s_->d.head.append(data, std::min<size_t>(4 - s_->d.head.size(), n));
  EVP_DigestUpdate(s_->md5.get(), data, n);
  EVP_DigestUpdate(s_->sha.get(), data, n);
  s_->d.size += n;
}

PackageDigests StreamDigest::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(s_->md5.get(), out, &len);
  s_->d.md5_hex = Hex(out, len);
  EVP_DigestFinal_ex(s_->sha.get(), out, &len);
  s_->d.sha256.assign(reinterpret_cast<char*>(out), len);
  PackageDigests d = std::move(s_->d);
  Reset();
  return d;
}

Result<PackageDigests> DigestFile(int fd, const Context& ctx) {
  if (lseek(fd, 0, SEEK_SET) < 0) return ErrnoError("seek package", errno);
  StreamDigest digest;
  std::vector<char> buf(kBlock);
  for (;;) {
    if (ctx.Cancelled()) return Error("context canceled");
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read package", errno);
    if (n == 0) break;
    digest.Update(buf.data(), static_cast<size_t>(n));
  }
  return digest.Finish();
}

Error CheckFileMd5(const std::string& computed_hex, const std::string& expected_hex) {
  if (Lower(computed_hex) == Lower(expected_hex)) return Error();
  return Error("failed to check md5, expected hash " + expected_hex + ", received hash " + computed_hex);
}

Error EXARValidation(const std::string& head) {
  if (head.size() >= 4 && head.compare(0, 4, "xar!") == 0) return Error();
  return Error("not eXAR file");
}

Error VerifyFileSign(const std::string& signature, const std::string& public_key_pem, const std::string& sha256) {
  size_t colon = signature.find(':');
  if (colon == std::string::npos || signature.find(':', colon + 1) != std::string::npos)
    return Error("sign format error");
  auto r = ReadHex(signature.substr(0, colon));
  if (!r.ok()) return r.error();
  auto s = ReadHex(signature.substr(colon + 1));
  if (!s.ok()) {
    BN_free(*r);
    return s.error();
  }
  Sig sig(ECDSA_SIG_new());
  if (!sig || !ECDSA_SIG_set0(sig.get(), *r, *s)) {
    BN_free(*r);
    BN_free(*s);
    return Error("sign format error");
  }
  // The first PEM block, whatever its label; it must hold a public key.
  Bio bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) return Error("decode public key failed");
  const unsigned char* p = der;
  PKey key(d2i_PUBKEY(nullptr, &p, der_len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!key) return Error("x509: failed to parse public key");
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return Error("public key is not an ECDSA key");
  unsigned char* sig_der = nullptr;
  int sig_len = i2d_ECDSA_SIG(sig.get(), &sig_der);
  if (sig_len <= 0) return Error("sign format error");
  PKeyCtx vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  int ok = vctx && EVP_PKEY_verify_init(vctx.get()) == 1
               ? EVP_PKEY_verify(vctx.get(), sig_der, static_cast<size_t>(sig_len),
                                 reinterpret_cast<const unsigned char*>(sha256.data()), sha256.size())
               : 0;
  OPENSSL_free(sig_der);
  if (ok != 1) return Error("verify file failed");
  return Error();
}

Result<std::string> FileMd5(const std::string& path) {
  // The files hashed are a user's (a bundle being copied): a FIFO or a link
  // put in place of one must neither pin the thread nor be followed.
  auto fd = OpenRegularFile(path, PathLinks::kFolders);
  if (!fd.ok()) return fd.error();
  auto d = DigestFile(fd->Get(), Context::Background());
  if (!d.ok()) return d.error();
  return d->md5_hex;
}

}  // namespace qv::appmng
