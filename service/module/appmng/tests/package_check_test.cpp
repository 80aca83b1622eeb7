#include "qv/appmng/package_check.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qv/testkit/temp_dir.h"

namespace qv::appmng {
namespace {

struct Key {
  std::string pem;
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

void MakeKey(Key& k, const char* type) {
  k.pkey = std::string(type) == "EC" ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k.pkey);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  k.pem.assign(p, n);
  BIO_free(bio);
}

// "r:s" in hexadecimal over the digest.
std::string Sign(EVP_PKEY* key, const std::string& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  size_t len = 0;
  EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  std::string der(len, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  EVP_PKEY_CTX_free(ctx);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  char* r = BN_bn2hex(ECDSA_SIG_get0_r(sig));
  char* s = BN_bn2hex(ECDSA_SIG_get0_s(sig));
  std::string out = std::string(r) + ":" + s;
  OPENSSL_free(r);
  OPENSSL_free(s);
  ECDSA_SIG_free(sig);
  return out;
}

Result<PackageDigests> DigestOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  auto d = DigestFile(fd, Context::Background());
  close(fd);
  return d;
}

TEST(PackageCheck, DigestsOfAFileLargerThanOneBlock) {
  testkit::TempDir dir;
  std::string path = dir.File("p");
  std::string data = "xar!" + std::string((3 << 20) + 17, 'a');
  std::ofstream(path, std::ios::binary) << data;
  auto d = DigestOf(path);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  unsigned char sha[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sha);
  EXPECT_EQ(d->sha256, std::string(reinterpret_cast<char*>(sha), sizeof sha));
  EXPECT_EQ(d->size, data.size());
  EXPECT_EQ(d->head, "xar!");
  EXPECT_TRUE(EXARValidation(d->head).ok());
  std::ofstream(dir.File("abc"), std::ios::binary) << "abc";
  EXPECT_EQ(*FileMd5(dir.File("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(PackageCheck, DigestsCompareWithoutRegardToCaseAndFormatNeedsTheMagic) {
  EXPECT_TRUE(CheckFileMd5("900150983cd24fb0d6963f7d28e17f72", "900150983CD24FB0D6963F7D28E17F72").ok());
  EXPECT_EQ(CheckFileMd5("900150983cd24fb0d6963f7d28e17f72", "00").Text(),
            "failed to check md5, expected hash 00, received hash 900150983cd24fb0d6963f7d28e17f72");
  for (const char* head : {"", "xa", "xar", "XAR!", "\x1f\x8b\x08\x00"}) EXPECT_FALSE(EXARValidation(head).ok()) << head;
}

TEST(PackageCheck, SignatureTable) {
  Key ec, other, rsa;
  MakeKey(ec, "EC");
  MakeKey(other, "EC");
  MakeKey(rsa, "RSA");
  std::string digest(32, '\x42'), changed(32, '\x43');
  std::string good = Sign(ec.pkey, digest);
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string sig, key, digest;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"good", good, ec.pem, digest, nullptr},
      {"lower-case hex", lower, ec.pem, digest, nullptr},
      {"key after other text", good, "junk\n" + ec.pem, digest, nullptr},
      {"other digest", good, ec.pem, changed, "verify file failed"},
      {"other key", good, other.pem, digest, "verify file failed"},
      {"no colon", "abcd", ec.pem, digest, "sign format error"},
      {"three parts", good + ":1", ec.pem, digest, "sign format error"},
      {"not hex", "xyz:12", ec.pem, digest, "sign format error"},
      {"negative", "-1:12", ec.pem, digest, "sign format error"},
      {"empty part", ":12", ec.pem, digest, "sign format error"},
      {"huge number", std::string(5000, 'f') + ":1", ec.pem, digest, "sign format error"},
      {"no PEM", good, "not a key", digest, "decode public key failed"},
      {"RSA key", good, rsa.pem, digest, "not an ECDSA key"},
      {"broken PEM body", good, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", digest,
       "failed to parse public key"},
  };
  for (const Case& c : cases) {
    Error e = VerifyFileSign(c.sig, c.key, c.digest);
    if (!c.error) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.Text();
    } else {
      EXPECT_NE(e.Text().find(c.error), std::string::npos) << c.name << ": " << e.Text();
    }
  }
}

}  // namespace
}  // namespace qv::appmng
