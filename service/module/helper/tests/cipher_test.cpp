#include "qv/helper/cipher.h"

#include <gtest/gtest.h>

namespace qv::helper {
namespace {

TEST(Cipher, RoundTripWithFreshIv) {
  for (std::string key : {std::string(16, 'k'), std::string(24, 'k'), std::string(32, 'k')}) {
    std::string plain = "{\"domain\":\"https://mgmt.example\"}";
    auto a = Encrypt(key, plain);
    auto b = Encrypt(key, plain);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), 4 * ((16 + plain.size() + 2) / 3));
    auto back = Decrypt(key, *a);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Cipher, KnownVector) {
  // AES-128-CFB of NIST SP 800-38A F.3.13, first block, with its IV in front.
  auto key = HexDecode("2b7e151628aed2a6abf7158809cf4f3c");
  auto data = HexDecode("000102030405060708090a0b0c0d0e0f3b3fd92eb72dad20333449f8e83cfb4a");
  ASSERT_TRUE(key.ok() && data.ok());
  auto plain = Decrypt(*key, Base64Encode(*data));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(HexEncode(*plain), "6bc1bee22e409f96e93d7e117393172a");
  auto hex = AesDecryptHex(HexEncode(*data), *key);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, *plain);
}

TEST(Cipher, Failures) {
  std::string key(16, 'k');
  EXPECT_EQ(Decrypt(key, "AAAAAAAAAAAAAAAAAAAA").error().Text(), "ciphertext too short");  // 20 chars, 15 bytes
  EXPECT_EQ(Decrypt(key, "short").error().Text(), "ciphertext too short");
  EXPECT_FALSE(Decrypt(key, "!!!!AAAAAAAAAAAAAAAAAAAAAAAA").ok());
  EXPECT_EQ(Decrypt("tenletters", "AAAAAAAAAAAAAAAAAAAAAAAA").error().Text(), "crypto/aes: invalid key size 10");
  EXPECT_EQ(AesDecryptHex("", key).error().Text(), "text is empty");
  EXPECT_EQ(AesDecryptHex("abc", key).error().Text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(AesDecryptHex("00ff", key).error().Text(), "ciphertext too short");

  ::testing::internal::CaptureStderr();
  auto bad = Encrypt("tenletters", "x");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.error().Text(), "crypto/aes: invalid key size 10");
  EXPECT_NE(log.find("Error: NewCipher(10 bytes) = crypto/aes: invalid key size 10\n"), std::string::npos) << log;
}

TEST(Base64, StrictStandardAlphabet) {
  EXPECT_EQ(*Base64Decode("aGk="), "hi");
  EXPECT_EQ(*Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(*Base64Decode("aGVs\nbG8h"), "hello!");
  EXPECT_FALSE(Base64Decode("aGk").ok());
  EXPECT_FALSE(Base64Decode("a=Gk").ok());
  EXPECT_FALSE(Base64Decode("aG-_").ok());
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
}

}  // namespace
}  // namespace qv::helper
