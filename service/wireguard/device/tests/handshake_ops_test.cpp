// The handshake operations between two engines in one process, called
// directly so that each step and the identifier in force are under control.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "handshake_fixture.h"
#include "python_check.h"
#include "qv/wireguard/keypair.h"
#include "qv/wireguard/noise_protocol.h"

using namespace qv::wireguard;
using namespace qv::wireguard::testing;
using namespace std::chrono_literals;

namespace {

class HandshakeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProtocol("v1");
    a = MakeEngine(clock);
    b = MakeEngine(clock);
    ASSERT_TRUE(a && b);
    peerB = a->AddPeer(b->pub);  // a's record of b
    peerA = b->AddPeer(a->pub);  // b's record of a
    ASSERT_TRUE(peerA && peerB);
  }
  void TearDown() override { InitProtocol("v1"); }

  // a initiates, b responds; both derive. Returns false at the first failure.
  bool Exchange(Engine& init, Peer& initPeer, Engine& resp, Peer& respPeer) {
    auto ini = CreateMessageInitiation(*init.dev, initPeer);
    if (!ini.ok()) return false;
    clock.Advance(100ms);
    if (ConsumeMessageInitiation(*resp.dev, *ini).get() != &respPeer) return false;
    auto res = CreateMessageResponse(*resp.dev, respPeer);
    if (!res.ok() || !respPeer.BeginSymmetricSession().ok()) return false;
    if (ConsumeMessageResponse(*init.dev, *res).get() != &initPeer) return false;
    return initPeer.BeginSymmetricSession().ok();
  }

  qv::ManualClock clock{qv::Clock::WallTime{std::chrono::seconds(1'800'000'000)}};
  std::unique_ptr<Engine> a, b;
  PeerPtr peerA, peerB;
};

// Seals with one side's key pair and opens with the other's.
bool KeysMatch(const Keypair& from, const Keypair& to) {
  std::array<uint8_t, 8 + 16> buf{1, 2, 3, 4, 5, 6, 7, 8};
  if (!from.Seal(3, buf.data(), 8, buf.data())) return false;
  return to.Open(3, buf.data(), buf.size(), buf.data()) && buf[7] == 8;
}

}  // namespace

TEST_F(HandshakeOps, FullExchangeForBothIdentifiers) {
  for (const char* version : {"v1", "v2"}) {
    InitProtocol(version);
    CompletionCounter events({a.get(), b.get()});
    ASSERT_TRUE(Exchange(*a, *peerB, *b, *peerA)) << version;
    auto ka = peerB->keypairs.Current();
    auto kb = peerA->keypairs.Next();  // the responder waits for confirmation
    ASSERT_TRUE(ka && kb) << version;
    EXPECT_TRUE(ka->isInitiator);
    EXPECT_FALSE(kb->isInitiator);
    EXPECT_EQ(ka->remoteIndex, kb->localIndex);
    EXPECT_EQ(kb->remoteIndex, ka->localIndex);
    EXPECT_TRUE(KeysMatch(*ka, *kb));
    EXPECT_TRUE(KeysMatch(*kb, *ka));
    EXPECT_EQ(events.For(peerA.get()), 1u) << version;
    EXPECT_EQ(events.For(peerB.get()), 1u) << version;
    EXPECT_EQ(a->dev->indexTable.Lookup(ka->localIndex).keypair, ka);
    qv::ReaderLock hs(peerB->handshake.mutex);
    EXPECT_EQ(peerB->handshake.state, kHandshakeZeroed);
    EXPECT_EQ(peerB->handshake.localIndex, 0u);
  }
}

TEST_F(HandshakeOps, IdentifierMismatchNeverCompletes) {
  for (auto [mine, theirs] : {std::pair{"v2", "v1"}, std::pair{"v1", "v2"}}) {
    InitProtocol(mine);
    auto ini = CreateMessageInitiation(*a->dev, *peerB);
    ASSERT_TRUE(ini.ok());
    clock.Advance(100ms);
    InitProtocol(theirs);
    EXPECT_EQ(ConsumeMessageInitiation(*b->dev, *ini), nullptr) << mine << " vs " << theirs;
    EXPECT_EQ(StateOf(*peerA), kHandshakeZeroed);
    EXPECT_FALSE(CreateMessageResponse(*b->dev, *peerA).ok());
  }
}

TEST_F(HandshakeOps, ReplayedAndTooFrequentInitiationsRefused) {
  auto first = CreateMessageInitiation(*a->dev, *peerB);
  ASSERT_TRUE(first.ok());
  clock.Advance(100ms);
  ASSERT_EQ(ConsumeMessageInitiation(*b->dev, *first), peerA);
  clock.Advance(100ms);
  EXPECT_EQ(ConsumeMessageInitiation(*b->dev, *first), nullptr);  // same timestamp

  // A newer initiation 50 ms after the last accepted one is still refused.
  auto second = CreateMessageInitiation(*a->dev, *peerB);
  ASSERT_TRUE(second.ok());
  clock.Advance(100ms);
  ASSERT_EQ(ConsumeMessageInitiation(*b->dev, *second), peerA);
  clock.Advance(1ms);
  auto third = CreateMessageInitiation(*a->dev, *peerB);
  clock.Advance(49ms);  // 50 ms after the acceptance
  EXPECT_EQ(ConsumeMessageInitiation(*b->dev, *third), nullptr);
  clock.Advance(1ms);
  EXPECT_EQ(ConsumeMessageInitiation(*b->dev, *third), peerA);
}

TEST_F(HandshakeOps, UnknownStaticKeyYieldsNoPeer) {
  auto c = MakeEngine(clock);
  auto peerBonC = c->AddPeer(b->pub);
  auto ini = CreateMessageInitiation(*c->dev, *peerBonC);
  ASSERT_TRUE(ini.ok());
  clock.Advance(100ms);
  EXPECT_EQ(ConsumeMessageInitiation(*b->dev, *ini), nullptr);
  EXPECT_EQ(StateOf(*peerA), kHandshakeZeroed);
}

TEST_F(HandshakeOps, ResponseNeedsHandshakeInState1) {
  ASSERT_TRUE(Exchange(*a, *peerB, *b, *peerA));
  // A response addressed to an index that now names a key pair.
  MessageResponse forged;
  forged.Type = 2;
  forged.Receiver = peerB->keypairs.Current()->localIndex;
  EXPECT_EQ(ConsumeMessageResponse(*a->dev, forged), nullptr);

  // A genuine response consumed twice: the second finds state 4, not 1.
  auto ini = CreateMessageInitiation(*a->dev, *peerB);
  clock.Advance(100ms);
  ASSERT_EQ(ConsumeMessageInitiation(*b->dev, *ini), peerA);
  auto res = CreateMessageResponse(*b->dev, *peerA);
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(ConsumeMessageResponse(*a->dev, *res), peerB);
  EXPECT_EQ(ConsumeMessageResponse(*a->dev, *res), nullptr);
  MessageResponse wrongType = *res;
  wrongType.Type = 1;
  EXPECT_EQ(ConsumeMessageResponse(*a->dev, wrongType), nullptr);
}

TEST_F(HandshakeOps, ErrorsOfTheCreatingOperations) {
  auto nokey = MakeEngine(clock, 0, /*withKey=*/false);
  auto p = nokey->AddPeer(a->pub);
  ASSERT_TRUE(p);
  auto ini = CreateMessageInitiation(*nokey->dev, *p);
  ASSERT_FALSE(ini.ok());
  EXPECT_EQ(ini.error().Text(), "static shared secret is zero");

  auto res = CreateMessageResponse(*a->dev, *peerB);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "handshake initiation must be consumed first");

  ASSERT_TRUE(Exchange(*a, *peerB, *b, *peerA));
  auto again = peerB->BeginSymmetricSession();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.Text(), "invalid state for keypair derivation");
}

// b's key pair waits in next; when b then initiates itself, that key pair
// becomes previous and the new one current. a, responding, keeps its current
// until a transport message under the new key pair confirms it.
TEST_F(HandshakeOps, KeypairRotation) {
  ASSERT_TRUE(Exchange(*a, *peerB, *b, *peerA));
  auto a1 = peerB->keypairs.Current();
  auto b1 = peerA->keypairs.Next();
  ASSERT_TRUE(b1);
  EXPECT_EQ(peerA->keypairs.Current(), nullptr);

  ASSERT_TRUE(Exchange(*b, *peerA, *a, *peerB));
  auto b2 = peerA->keypairs.Current();
  EXPECT_EQ(peerA->keypairs.Previous(), b1);
  EXPECT_EQ(peerA->keypairs.Next(), nullptr);
  EXPECT_TRUE(b2->isInitiator);

  auto a2 = peerB->keypairs.Next();
  ASSERT_TRUE(a2);
  EXPECT_EQ(peerB->keypairs.Current(), a1);
  EXPECT_EQ(peerB->keypairs.Previous(), nullptr);

  EXPECT_FALSE(peerB->ReceivedWithKeypair(a1));  // current: nothing changes
  EXPECT_EQ(peerB->keypairs.Next(), a2);
  ASSERT_TRUE(peerB->ReceivedWithKeypair(a2));
  EXPECT_EQ(peerB->keypairs.Current(), a2);
  EXPECT_EQ(peerB->keypairs.Previous(), a1);
  EXPECT_EQ(peerB->keypairs.Next(), nullptr);
  EXPECT_FALSE(peerB->ReceivedWithKeypair(a2));

  // A third round from a: its old previous (a1) loses its index.
  ASSERT_TRUE(Exchange(*a, *peerB, *b, *peerA));
  EXPECT_EQ(peerB->keypairs.Previous(), a2);
  EXPECT_EQ(a->dev->indexTable.Lookup(a1->localIndex).keypair, nullptr);
  EXPECT_EQ(a->dev->indexTable.Lookup(a2->localIndex).keypair, a2);
}

TEST_F(HandshakeOps, CookieReplyStillReachesPeerAfterIndexSwap) {
  auto ini = CreateMessageInitiation(*a->dev, *peerB);
  ASSERT_TRUE(ini.ok());
  uint32_t idx = ini->Sender;
  clock.Advance(100ms);
  ASSERT_EQ(ConsumeMessageInitiation(*b->dev, *ini), peerA);
  auto res = CreateMessageResponse(*b->dev, *peerA);
  ASSERT_EQ(ConsumeMessageResponse(*a->dev, *res), peerB);
  ASSERT_TRUE(peerB->BeginSymmetricSession().ok());
  auto entry = a->dev->indexTable.Lookup(idx);
  EXPECT_EQ(entry.peer, peerB);
  EXPECT_EQ(entry.handshake, nullptr);
  EXPECT_NE(entry.keypair, nullptr);
}

// The event is raised with no handshake or key-pair lock held: a listener
// whose task needs those locks (dropping the peer's keys, closing the tunnel)
// and that waits for it does not deadlock the deriving task.
TEST_F(HandshakeOps, ListenerNeedingPeerLocksDoesNotDeadlock) {
  std::atomic<int> finished{0};
  auto listener = [&](const char* name, const std::any& object) {
    if (std::string_view(name) != kHandshakeComplete) return;
    auto peer = std::any_cast<PeerPtr>(object);
    auto done = std::async(std::launch::async, [peer] {
      qv::MutexLock hs(peer->handshake.mutex);
      qv::MutexLock kp(peer->keypairs.mutex);
    });
    if (done.wait_for(3s) == std::future_status::ready) ++finished;
  };
  int onA = a->events->Add(listener), onB = b->events->Add(listener);
  bool ok = Exchange(*a, *peerB, *b, *peerA);
  a->events->Remove(onA);
  b->events->Remove(onB);
  ASSERT_TRUE(ok);
  EXPECT_EQ(finished.load(), 2);
}

TEST_F(HandshakeOps, ListenerClosingTheTunnelInItsOwnTask) {
  std::thread closer;
  std::promise<void> closed;
  int hook = a->events->Add([&](const char* name, const std::any& object) {
    if (std::string_view(name) != kHandshakeComplete) return;
    auto peer = std::any_cast<PeerPtr>(object);
    if (peer != peerB || closer.joinable()) return;
    Device* dev = a->dev.get();
    closer = std::thread([dev, &closed] {
      dev->Close();
      closed.set_value();
    });
  });
  bool ok = Exchange(*a, *peerB, *b, *peerA);
  a->events->Remove(hook);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(closer.joinable());
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  closer.join();
  EXPECT_EQ(a->dev->PeerCount(), 0u);
}

// Our initiator against an independent responder written in python from the
// protocol: it opens our initiation and its response and transport message
// open here, for both identifiers.
TEST_F(HandshakeOps, InteroperatesWithIndependentPythonResponder) {
  if (!HavePythonCryptography()) GTEST_SKIP() << "python3-cryptography missing";
  for (auto [version, ident] : {std::pair{"v1", kWireGuardIdentifier}, std::pair{"v2", kQvV2Identifier}}) {
    InitProtocol(version);
    NoisePrivateKey remote = *NewPrivateKey();
    auto peer = a->AddPeer(remote.PublicKey());
    ASSERT_TRUE(peer);
    auto ini = CreateMessageInitiation(*a->dev, *peer);
    ASSERT_TRUE(ini.ok());
    auto bytes = ini->Marshal();
    peer->cookieGenerator.AddMacs(bytes);
    std::string out = Python(std::string("exec(open(\"") + QV_TEST_DIR + "/noise_responder.py\").read())", {std::string(ident),
                             remote.ToHex(), Hex(bytes)});
    std::istringstream fields(out);
    std::string mac1, staticKey, stamp, response, transport;
    fields >> mac1 >> staticKey >> stamp >> response >> transport;
    ASSERT_EQ(mac1, "True") << out;
    EXPECT_EQ(staticKey, a->pub.ToHex()) << version;
    EXPECT_EQ(stamp, Hex(qv::tai64n::Now(clock))) << version;

    std::vector<uint8_t> res = FromHex(response);
    ASSERT_TRUE(a->dev->cookieChecker.CheckMAC1(res));
    MessageResponse msg;
    ASSERT_TRUE(msg.Unmarshal(res));
    ASSERT_EQ(ConsumeMessageResponse(*a->dev, msg), peer) << version;
    ASSERT_TRUE(peer->BeginSymmetricSession().ok());
    auto kp = peer->keypairs.Current();
    ASSERT_TRUE(kp);
    std::vector<uint8_t> data = FromHex(transport);
    ASSERT_EQ(data.size(), 16u + 17u + 16u);
    ASSERT_TRUE(kp->Open(0, data.data() + 16, data.size() - 16, data.data() + 16)) << version;
    EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 33), "hello from python");
    a->dev->RemovePeer(remote.PublicKey());
  }
}
