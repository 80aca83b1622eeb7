/*
 * Checks the parts of the VPN manager that give an answer without a live tunnel: choosing
 * gateways, cutting addresses, making keys, reading node and timing text, and failing cleanly. Gw
 * builds nodes from the three fields that selection looks at, and Ids reduces a result to its ids
 * so that order and content compare in one step. Each test builds its own values, so the tests can
 * run in any order.
 */
#include "qv/vpn/manager.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

namespace qv::vpn {
namespace {

Item Gw(int id, int mode, int delay_ms) {
  Item it;
  it.Id = id;
  it.Mode = mode;
  it.TimeDelay = std::chrono::milliseconds(delay_ms);
  return it;
}

std::vector<int> Ids(const std::vector<Item>& v) {
  std::vector<int> out;
  for (auto& i : v) out.push_back(i.Id);
  return out;
}

TEST(Candidates, AutomaticModePicksUpToThreeAllowingTheMode) {
  // P mode 2, Q mode 0, R mode 1, S mode 0, T mode 0, fastest first.
  std::vector<Item> sorted = {Gw(1, 2, 10), Gw(2, 0, 20), Gw(3, 1, 30), Gw(4, 0, 40), Gw(5, 0, 50)};
  // Id 1 has mode 2 and is passed over for Split; 2, 3 and 4 fill the three places, so 5 is left
  // out although its mode fits.
  EXPECT_EQ(Ids(AutoCandidates(sorted, 0)), (std::vector<int>{2, 3, 4}));
  // For Full it is id 3, with mode 1, that drops out. A node with mode 0 serves both.
  EXPECT_EQ(Ids(AutoCandidates(sorted, 1)), (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(AutoCandidates({Gw(1, 2, 10)}, 0).empty());
  auto [split, full] = ClassifyList(sorted);
  EXPECT_EQ(Ids(split), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(Ids(full), (std::vector<int>{1, 2, 4, 5}));
  // An unknown node mode such as 7 must not count as Split.
  EXPECT_TRUE(ClassifyList({Gw(9, 7, 1)}).first.empty());
}

TEST(AnswerAddress, CutsAtTheSlash) {
  EXPECT_EQ(AnswerAddress("10.1.2.3/32"), "10.1.2.3");
  // Dropping a fixed three characters would turn this into "10.1.2.".
  EXPECT_EQ(AnswerAddress("10.1.2.3/8"), "10.1.2.3") << "not by the last three characters";
  EXPECT_EQ(AnswerAddress("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(ModeName(0), "Split");
  EXPECT_EQ(ModeName(1), "Full");
  EXPECT_EQ(ModeName(5), "");
}

TEST(GenerateKeyPair, ClampedDistinctAndConsistent) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; i++) {
    auto kp = GenerateKeyPair();
    ASSERT_TRUE(kp.ok());
    // Curve25519 clamping: the low three bits of the first byte are clear, and in the last byte
    // the top bit is clear and the next one set.
    EXPECT_EQ(kp->privateKey[0] & 7, 0);
    EXPECT_EQ(kp->privateKey[31] & 0xC0, 0x40);
    uint8_t pub[32];
    ASSERT_EQ(crypto_scalarmult_curve25519_base(pub, kp->privateKey.data()), 0);
    EXPECT_EQ(0, memcmp(pub, kp->publicKey.data(), 32));
    // 32 bytes make 44 base64 characters, padding included.
    EXPECT_EQ(kp->PublicKey().size(), 44u);
    seen.insert(kp->PublicKey());
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ItemFromJson, KeysWithoutLetterCase) {
  auto it = ItemFromJson(nlohmann::json::parse(
      R"({"ID":7,"Name":"gw","ip":"192.0.2.1","vpn_port":51820,"API_PORT":8443,"mode":1,"timeout":3,"extra":true})"));
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(it->Id, 7);
  EXPECT_EQ(it->ApiPort, 8443);
  EXPECT_EQ(it->Mode, 1);
  EXPECT_FALSE(ItemFromJson(nlohmann::json::array()).ok());
}

TEST(ManagerTimings, ParsesNamedMillisecondsAndRefusesTheWholeTextOnAnyFault) {
  ManagerTimings t;
  ASSERT_TRUE(ParseManagerTimings("report_period=1000,handshake_wait=1500,list_fresh=0,key_retries=2", t).ok());
  EXPECT_EQ(t.report_period, std::chrono::milliseconds(1000));
  EXPECT_EQ(t.handshake_wait, std::chrono::milliseconds(1500));
  EXPECT_EQ(t.list_fresh, std::chrono::milliseconds(0));
  EXPECT_EQ(t.key_retries, 2);
  EXPECT_EQ(t.stats_period, std::chrono::milliseconds(1000));  // untouched
  for (const char* bad : {"report_period", "report_period=", "report_period=1s", "report_period=-5", "stats_period=0",
                          "nope=5", "report_period=100,nope=5", "key_retries=0", "handshake_wait=99999999"}) {
    // A fresh value for each text: "report_period=100,nope=5" starts with a good pair, and
    // applying it before the fault is found would show here.
    ManagerTimings before;
    EXPECT_FALSE(ParseManagerTimings(bad, before).ok()) << bad;
    EXPECT_EQ(before.report_period, ManagerTimings().report_period) << bad;
  }
}

TEST(Manager, CloseWithoutTunnelAndUnknownIdAndEmptyCandidates) {
  Manager m;
  m.Close();
  EXPECT_EQ(m.Read().Status, kDisconnected);
  auto r = m.Connect(42, "", "");
  EXPECT_FALSE(r.ok());
  // The failure comes without a server reply attached, so callers must look at the error and not
  // at resp.
  EXPECT_FALSE(r.resp.has_value());
  auto none = m.Connect(-1, "", "");
  EXPECT_FALSE(none.ok()) << "no candidate is a failure, not a silent success";
}

}  // namespace
}  // namespace qv::vpn
