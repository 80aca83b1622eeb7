// Check values come from Debian's /usr/bin/python3 (hashlib.blake2s, hmac,
// python3-cryptography), an implementation independent of ours.
#include "qv/wireguard/noise.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "python_check.h"

using namespace qv::wireguard;
using qv::wireguard::testing::Hex;
using qv::wireguard::testing::Python;

namespace {

bool HavePython() { return access("/usr/bin/python3", X_OK) == 0; }

class NoiseProtocol : public ::testing::Test {
 protected:
  // InitProtocol changes state that InitialChainKey and InitialHash read afterwards, so a test
  // that ended on "v2" would leak into the next one. Going back to "v1" here keeps the tests
  // independent of their order.
  void TearDown() override { InitProtocol("v1"); }
};

}  // namespace

// The chain key must be BLAKE2s of the construction string, and the hash BLAKE2s of that chain key
// followed by the identifier. Python prints the two digests with one space between them, which is
// why the expected side is joined the same way.
TEST_F(NoiseProtocol, InitialValuesMatchPythonForBothIdentifiers) {
  if (!HavePython()) GTEST_SKIP() << "no /usr/bin/python3";
  for (auto [version, ident] : {std::pair{"v1", kWireGuardIdentifier}, std::pair{"v2", kQvV2Identifier}}) {
    InitProtocol(version);
    // The helper puts the program between single quotes on a shell command line, so the text may
    // use double quotes but no single quote.
    std::string py =
        "import hashlib; ck=hashlib.blake2s(b\"" + std::string(kNoiseConstruction) +
        "\").digest(); print(ck.hex(), hashlib.blake2s(ck+b\"" + std::string(ident) + "\").hexdigest())";
    EXPECT_EQ(Python(py), Hex(InitialChainKey()) + " " + Hex(InitialHash())) << version;
  }
}

// These constants need no Python, so "v1" stays checked on machines where the comparison above is
// skipped.
TEST_F(NoiseProtocol, PublishedCheckValues) {
  InitProtocol("v1");
  EXPECT_EQ(Hex(InitialChainKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(Hex(InitialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// Near misses in case, spacing or number must all avoid the "v2" hash. The chain key is derived
// before the identifier is mixed in, so it has to stay the same for every version string.
TEST_F(NoiseProtocol, OnlyExactV2SelectsOwnIdentifier) {
  InitProtocol("v2");
  const Hash32 own = InitialHash();
  const Hash32 ck = InitialChainKey();
  for (const char* v : {"v1", "", "V2", "v2 ", " v2", "v3"}) {
    InitProtocol(v);
    EXPECT_NE(InitialHash(), own) << "'" << v << "'";
    EXPECT_EQ(InitialChainKey(), ck) << "'" << v << "'";
  }
  // Selecting "v2" again after the other strings shows that an earlier choice leaves nothing
  // behind.
  InitProtocol("v2");
  EXPECT_EQ(InitialHash(), own);
}

TEST(NoisePrimitives, HmacKdfAndMacMatchPython) {
  if (!HavePython()) GTEST_SKIP() << "no /usr/bin/python3";
  std::array<uint8_t, 32> key{};
  // The bytes run 1, 8, 15 up to 218 at index 31, so the cast drops nothing and Python's formula
  // yields the same key.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string input = "some input keying material";
  Hash32 h1, t0, t1, t2;
  HMAC1(h1, key, Bytes(input));
  KDF3(t0, t1, t2, key, Bytes(input));
  Mac16 mac = MAC(std::span(key).first(16), Bytes(input));
  // Python rebuilds the chain by hand: prk = HMAC(key, input), then each output is HMAC(prk,
  // previous output + counter byte), the first having no previous output. MAC is not an HMAC but
  // BLAKE2s in its own keyed mode, with a 16-byte key and a 16-byte digest.
  std::string py =
      "import hashlib,hmac; k=bytes((i*7+1)%256 for i in range(32)); x=b\"" + input +
      "\"; H=lambda k,m: hmac.new(k,m,hashlib.blake2s).digest(); prk=H(k,x); a=H(prk,b\"\\x01\"); "
      "b=H(prk,a+b\"\\x02\"); c=H(prk,b+b\"\\x03\"); "
      "print(H(k,x).hex(),a.hex(),b.hex(),c.hex(),hashlib.blake2s(x,key=k[:16],digest_size=16).hexdigest())";
  EXPECT_EQ(Python(py), Hex(h1) + " " + Hex(t0) + " " + Hex(t1) + " " + Hex(t2) + " " + Hex(mac));
  // KDF outputs may overwrite their key.
  Hash32 ck;
  std::copy(key.begin(), key.end(), ck.begin());
  Hash32 k2;
  // Here ck is both the key and the first output. Writing it before the key has been fully used
  // would spoil k2. The KDF3 results serve as expected values because the first two outputs do not
  // depend on how many are requested.
  KDF2(ck, k2, ck, Bytes(input));
  EXPECT_EQ(ck, t0);
  EXPECT_EQ(k2, t1);
}

TEST(NoisePrimitives, X25519MatchesPython) {
  if (!HavePython()) GTEST_SKIP() << "no /usr/bin/python3";
  auto a = NewPrivateKey();
  auto b = NewPrivateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  // Agreement between the two sides would also hold for a consistent mistake in our own code, so
  // Python recomputes the public key and the secret below.
  EXPECT_EQ(a->SharedSecret(b->PublicKey()), b->SharedSecret(a->PublicKey()));
  std::string py =
      "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey as P, X25519PublicKey as Q; "
      "from cryptography.hazmat.primitives import serialization as s; "
      "a=P.from_private_bytes(bytes.fromhex(\"" + a->ToHex() + "\")); "
      "print(a.public_key().public_bytes(s.Encoding.Raw,s.PublicFormat.Raw).hex(), "
      "a.exchange(Q.from_public_bytes(bytes.fromhex(\"" + b->PublicKey().ToHex() + "\"))).hex())";
  EXPECT_EQ(Python(py), a->PublicKey().ToHex() + " " + Hex(a->SharedSecret(b->PublicKey())));
}

TEST(NoisePrimitives, NewPrivateKeyIsClampedAndZeroSecretNotRefused) {
  auto k = NewPrivateKey();
  ASSERT_TRUE(k.ok());
  // X25519 clamping clears the low three bits of byte 0 and the top bit of byte 31, and sets bit 6
  // of byte 31.
  EXPECT_EQ((*k)[0] & 7, 0);
  EXPECT_EQ((*k)[31] & 0x80, 0);
  EXPECT_EQ((*k)[31] & 0x40, 0x40);
  NoisePublicKey zero{};
  EXPECT_TRUE(KeyIsZero(k->SharedSecret(zero)));  // low-order point: zero result, no error
}

TEST(NoiseKeys, HexTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The upper-case digits check that both cases are read, while ToHex must give lower case back.
  const std::string k64 = "0123456789ABCDEFabcdef0123456789abcdef0123456789abcdef0123456789";
  // Odd length is reported ahead of wrong size: 63 digits give the odd-length error, while 62 and
  // 66 digits (31 and 33 bytes) and the empty text give the size error.
  const std::vector<Case> cases = {
      {k64, ""},
      {k64.substr(0, 62), "hex string does not fit the slice"},
      {k64 + "ab", "hex string does not fit the slice"},
      {k64.substr(0, 63), "encoding/hex: odd length hex string"},
      {"zz" + k64.substr(2), "encoding/hex: invalid byte: z"},
      {"", "hex string does not fit the slice"},
  };
  for (const auto& c : cases) {
    NoisePublicKey key{};
    // The text starts with byte 01, so a partial write before an error would show up as key[0] no
    // longer being 0xaa.
    key.fill(0xaa);
    auto err = key.FromHex(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.text;
      EXPECT_EQ(key.ToHex(), "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789");
    } else {
      EXPECT_EQ(err.Text(), c.error) << c.text;
      EXPECT_EQ(key[0], 0xaa) << "key changed on error";
    }
  }
}

TEST(NoiseKeys, ZeroAndEquals) {
  NoisePrivateKey a{}, b{};
  EXPECT_TRUE(a.IsZero());
  // The difference sits in the last byte, so a check that stops early would miss it.
  b[31] = 1;
  EXPECT_FALSE(b.IsZero());
  EXPECT_FALSE(a.Equals(b));
  a[31] = 1;
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(a == b);
}

TEST(NoiseAead, SealOpenAndTamper) {
  Hash32 key{};
  key[0] = 9;
  std::array<uint8_t, 12> nonce{};
  std::string ad = "associated";
  std::string msg = "hello handshake";
  // Sealing appends a 16-byte tag: the 15 bytes of text become 31.
  std::vector<uint8_t> ct(msg.size() + 16);
  ASSERT_TRUE(AeadSeal(key, nonce, Bytes(msg), Bytes(ad), ct.data()));
  std::vector<uint8_t> pt(msg.size());
  EXPECT_TRUE(AeadOpen(key, nonce, ct, Bytes(ad), pt.data()));
  EXPECT_EQ(std::string(pt.begin(), pt.end()), msg);
  EXPECT_FALSE(AeadOpen(key, nonce, ct, Bytes("other"), pt.data()));
  ct[0] ^= 1;
  EXPECT_FALSE(AeadOpen(key, nonce, ct, Bytes(ad), pt.data()));

  // The empty plaintext gives the tag alone.
  std::array<uint8_t, 16> tag{};
  ASSERT_TRUE(AeadSeal(key, nonce, {}, Bytes(ad), tag.data()));
  // With no plaintext to write, a null output pointer is accepted.
  EXPECT_TRUE(AeadOpen(key, nonce, tag, Bytes(ad), nullptr));
}

TEST(NoiseAead, TransportDirectionInPlace) {
  Hash32 key{};
  key[5] = 5;
  ChaChaPolyAead send(key), recv(key);
  std::vector<uint8_t> buf(64 + 16);
  for (size_t i = 0; i < 64; ++i) buf[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(send.Seal(7, buf.data(), 64, buf.data()));
  // Open works in place, so the attempt with the wrong counter gets its own copy and the good one
  // below still has the intact message.
  std::vector<uint8_t> copy = buf;
  EXPECT_FALSE(recv.Open(8, copy.data(), copy.size(), copy.data()));
  ASSERT_TRUE(recv.Open(7, buf.data(), buf.size(), buf.data()));
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(buf[i], i);
}

// Each thread keeps the last key set up in its cipher context: sealing and
// opening that switch between key pairs, a key replaced in place and a
// message refused in between must all give what a fresh context gives.
TEST(NoiseAead, TransportKeysInterleavedOnOneThread) {
  auto keyOf = [](uint8_t b) {
    Hash32 k{};
    k.fill(b);
    return k;
  };
  ChaChaPolyAead a(keyOf(1)), b(keyOf(2)), c(keyOf(3));
  // The steps reuse a key (a, a), switch between objects (b, a), replace a key in place (c from 3
  // to 4) and refuse a message before a good one (counters 3 and 6).
  struct Step {
    ChaChaPolyAead* aead;
    uint8_t key;     // the key it holds at this step
    uint8_t newKey;  // non-zero: SetKey to this first
    bool tamper;     // open a damaged message (refused) before the good one
  } steps[] = {{&a, 1, 0, false}, {&a, 1, 0, false}, {&b, 2, 0, false}, {&a, 1, 0, true},
               {&c, 3, 0, false}, {&c, 4, 4, false}, {&c, 4, 0, true},  {&b, 2, 0, false}};
  uint64_t counter = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(::testing::Message() << "key " << int(st.key) << " counter " << counter);
    if (st.newKey != 0) st.aead->SetKey(keyOf(st.newKey));
    std::vector<uint8_t> plain(100 + counter * 7);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3 + counter);
    std::array<uint8_t, kAeadNonceSize> nonce{};
    // The transport nonce is four zero bytes followed by the counter in little-endian order:
    // counter 5 puts 5 in nonce[4] and leaves the rest zero.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    std::vector<uint8_t> expected(plain.size() + kAeadTagSize);
    // The one-shot call takes its key afresh at each step and so serves as the reference for the
    // object's output.
    ASSERT_TRUE(AeadSeal(keyOf(st.key), nonce, plain, {}, expected.data()));
    std::vector<uint8_t> sealed(plain.size() + kAeadTagSize);
    ASSERT_TRUE(st.aead->Seal(counter, plain.data(), plain.size(), sealed.data()));
    EXPECT_EQ(sealed, expected);
    if (st.tamper) {
      // Only the copy is damaged, because the untouched message must still open right after the
      // refusal.
      std::vector<uint8_t> bad = sealed;
      bad[3] ^= 1;
      EXPECT_FALSE(st.aead->Open(counter, bad.data(), bad.size(), bad.data()));
    }
    std::vector<uint8_t> opened(plain.size());
    ASSERT_TRUE(st.aead->Open(counter, sealed.data(), sealed.size(), opened.data()));
    EXPECT_EQ(opened, plain);
    ++counter;
  }
}

TEST(NoiseAead, XChaChaRoundTrip) {
  Hash32 key{};
  key[1] = 1;
  std::array<uint8_t, 24> nonce{};
  nonce[23] = 3;
  std::array<uint8_t, 16> cookie{};
  cookie.fill(0x5c);
  // The 16-byte cookie plus a 16-byte tag.
  std::array<uint8_t, 32> sealed{};
  std::string ad = "mac1 of the refused message";
  ASSERT_TRUE(XAeadSeal(key, nonce, cookie, Bytes(ad), sealed.data()));
  std::array<uint8_t, 16> out{};
  ASSERT_TRUE(XAeadOpen(key, nonce, sealed, Bytes(ad), out.data()));
  EXPECT_EQ(out, cookie);
  EXPECT_FALSE(XAeadOpen(key, nonce, sealed, Bytes("another"), out.data()));
}
