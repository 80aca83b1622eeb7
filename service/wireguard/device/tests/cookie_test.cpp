// MAC1/MAC2 and cookie replies; python3 (hashlib.blake2s, python3-nacl) checks
// the MACs and opens the cookie reply independently.
#include "qv/wireguard/cookie.h"

#include <gtest/gtest.h>

#include "qv/wireguard/indextable.h"
#include "qv/wireguard/keypair.h"
#include "qv/wireguard/noise_protocol.h"
#include "python_check.h"

using namespace qv::wireguard;
using namespace std::chrono_literals;
using qv::wireguard::testing::HavePythonNacl;
using qv::wireguard::testing::Hex;
using qv::wireguard::testing::Python;

namespace {

// An encoded initiation with some content and zero MACs.
std::array<uint8_t, kMessageInitiationSize> SomeInitiation(uint32_t sender) {
  MessageInitiation m;
  m.Type = 1;
  m.Sender = sender;
  m.Ephemeral.fill(0x11);
  m.Static.fill(0x22);
  m.Timestamp.fill(0x33);
  return m.Marshal();
}

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = NewPrivateKey();
    ASSERT_TRUE(k.ok());
    devicePub = k->PublicKey();
    checker.Init(devicePub, clock);
    generator.Init(devicePub, clock);
  }
  qv::ManualClock clock;
  NoisePublicKey devicePub{};
  CookieChecker checker;
  CookieGenerator generator;
  std::vector<uint8_t> src = {10, 0, 0, 2, 0x39, 0x30};  // 10.0.0.2:12345, port low byte first
};

}  // namespace

TEST_F(CookieTest, Mac1AlwaysCheckedMac2NeedsCookie) {
  auto msg = SomeInitiation(7);
  generator.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMAC1(msg));
  EXPECT_FALSE(checker.CheckMAC2(msg, src));  // no secret drawn yet
  Mac16 zero{};
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), msg.end() - 16));  // no cookie: MAC2 stays zero

  auto bad = msg;
  bad[20] ^= 1;
  EXPECT_FALSE(checker.CheckMAC1(bad));
}

// A refused message gets a reply whose Receiver is its Sender; python opens
// the reply with the key it derives itself, and checks MAC1 and the MAC2 that
// the next message carries.
TEST_F(CookieTest, ReplyOpensInPythonAndNextMessagePassesMac2) {
  if (!HavePythonNacl()) GTEST_SKIP() << "python3-nacl missing";
  auto first = SomeInitiation(0xabcdef01);
  generator.AddMacs(first);
  auto reply = checker.CreateReply(first, 0xabcdef01, src);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->Type, 3u);
  EXPECT_EQ(reply->Receiver, 0xabcdef01u);
  auto wire = reply->Marshal();
  EXPECT_EQ(Hex(std::span(wire).first(8)), "0300000001efcdab");

  MessageCookieReply decoded;
  ASSERT_TRUE(decoded.Unmarshal(wire));
  ASSERT_TRUE(generator.ConsumeReply(decoded));
  auto second = SomeInitiation(0xabcdef02);
  generator.AddMacs(second);
  EXPECT_TRUE(checker.CheckMAC1(second));
  EXPECT_TRUE(checker.CheckMAC2(second, src));
  EXPECT_FALSE(checker.CheckMAC2(second, std::vector<uint8_t>{10, 0, 0, 3, 0x39, 0x30}));  // other source

  std::string py =
      "import hashlib, nacl.bindings as b; pk=bytes.fromhex(\"" + devicePub.ToHex() + "\"); r=bytes.fromhex(\"" +
      Hex(wire) + "\"); m1=bytes.fromhex(\"" + Hex(first) + "\"); m2=bytes.fromhex(\"" + Hex(second) +
      "\"); ek=hashlib.blake2s(b\"cookie--\"+pk).digest(); mk=hashlib.blake2s(b\"mac1----\"+pk).digest(); "
      "c=b.crypto_aead_xchacha20poly1305_ietf_decrypt(r[32:64], m1[116:132], r[8:32], ek); "
      "print(hashlib.blake2s(m1[:116],key=mk,digest_size=16).digest()==m1[116:132], "
      "hashlib.blake2s(m2[:132],key=c,digest_size=16).digest()==m2[132:148], len(c))";
  EXPECT_EQ(Python(py), "True True 16");
}

TEST_F(CookieTest, ReplyRefusedBeforeSendingAndAgainstOlderMac1) {
  auto first = SomeInitiation(1);
  auto early = checker.CreateReply(first, 1, src);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(generator.ConsumeReply(*early));  // nothing sent to that peer yet

  generator.AddMacs(first);
  auto reply = checker.CreateReply(first, 1, src);
  ASSERT_TRUE(reply.ok());
  auto second = SomeInitiation(2);
  generator.AddMacs(second);  // lastMAC1 moves on
  EXPECT_FALSE(generator.ConsumeReply(*reply));
}

TEST_F(CookieTest, MacsCoverMac1) {
  auto msg = SomeInitiation(3);
  generator.AddMacs(msg);
  auto reply = checker.CreateReply(msg, 3, src);
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(generator.ConsumeReply(*reply));
  auto next = SomeInitiation(4);
  generator.AddMacs(next);
  ASSERT_TRUE(checker.CheckMAC2(next, src));
  next[kMessageInitiationSize - 32] ^= 0x80;  // first byte of MAC1
  EXPECT_FALSE(checker.CheckMAC1(next));
  EXPECT_FALSE(checker.CheckMAC2(next, src));
}

TEST_F(CookieTest, SecretAndCookieLifetimes) {
  auto msg = SomeInitiation(5);
  generator.AddMacs(msg);
  auto reply = checker.CreateReply(msg, 5, src);
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(generator.ConsumeReply(*reply));

  clock.Advance(120s);  // exactly 120 s: cookie and secret still good
  auto m = SomeInitiation(6);
  generator.AddMacs(m);
  EXPECT_TRUE(checker.CheckMAC2(m, src));

  clock.Advance(1s);  // the secret has expired: every MAC2 fails
  EXPECT_FALSE(checker.CheckMAC2(m, src));
  auto stale = SomeInitiation(7);
  generator.AddMacs(stale);  // the cookie is too old as well: MAC2 stays zero
  Mac16 zero{};
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), stale.end() - 16));

  // A new reply draws a new secret; a MAC2 made from the old cookie fails.
  auto fresh = checker.CreateReply(stale, 7, src);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(checker.CheckMAC2(m, src));
  ASSERT_TRUE(generator.ConsumeReply(*fresh));
  auto again = SomeInitiation(8);
  generator.AddMacs(again);
  EXPECT_TRUE(checker.CheckMAC2(again, src));
}

TEST(IndexTable, EntriesSwapAndDelete) {
  IndexTable t;
  t.Init();
  Handshake hs;
  auto idx = t.NewIndexForHandshake(nullptr, &hs);
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(t.Lookup(*idx).handshake, &hs);
  auto kp = std::make_shared<Keypair>();
  t.SwapIndexForKeypair(*idx, kp);
  auto e = t.Lookup(*idx);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, kp);
  t.SwapIndexForKeypair(*idx + 1, kp);  // absent: nothing happens
  EXPECT_EQ(t.Lookup(*idx + 1).keypair, nullptr);
  t.Delete(*idx);
  t.Delete(*idx);  // absent is no error
  EXPECT_EQ(t.Size(), 0u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.NewIndexForHandshake(nullptr, &hs).ok());
  EXPECT_EQ(t.Size(), 1000u);  // all distinct
}
