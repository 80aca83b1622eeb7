// Rekey rules, the 2 s rule, the fallback counter and the timer hooks, on a
// running engine whose peer never answers; the clock is driven by the test.
#include <gtest/gtest.h>

#include <future>

#include "device_access.h"
#include "handshake_fixture.h"
#include "qv/wireguard/keypair.h"
#include "qv/wireguard/timers.h"

using namespace qv::wireguard;
using namespace qv::wireguard::testing;
using namespace std::chrono_literals;

namespace {

class HandshakeTimers : public ::testing::Test {
 protected:
  void Start(int mode = 0) {
    a = MakeEngine(clock, mode);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->dev->Up().ok());
    udp = LoopbackSocket(SOCK_DGRAM, 0);
    port = LocalPort(udp);
    peer = a->AddPeer(NoisePrivateKey(*NewPrivateKey()).PublicKey(), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(peer);
  }
  void TearDown() override {
    a.reset();
    if (udp >= 0) close(udp);
  }
  // Initiations that reached the silent peer over UDP since the last call.
  int Received(int waitMs = 50) {
    int n = 0;
    while (Readable(udp, waitMs)) {
      n += RecvDatagram(udp, 0).size() == kMessageInitiationSize;
      waitMs = 0;
    }
    return n;
  }
  size_t Sent() { return a->log->Count("- Sending handshake initiation ("); }
  KeypairPtr Keypair(bool initiator, std::chrono::seconds age, uint64_t nonce = 0) {
    auto kp = std::make_shared<qv::wireguard::Keypair>();
    kp->isInitiator = initiator;
    kp->created = clock.Mono() - age;
    kp->sendNonce.store(nonce);
    return kp;
  }
  // Lets the next initiation through the 2 s rule without moving the clock
  // (which would let the retransmission timer fire).
  void AllowNextInitiation() {
    qv::MutexLock l(peer->handshake.mutex);
    peer->handshake.lastSentHandshake -= 3s;
  }
  void SetCurrent(KeypairPtr kp) {
    qv::MutexLock l(peer->keypairs.mutex);
    peer->keypairs.current = std::move(kp);
  }

  qv::ManualClock clock{qv::Clock::WallTime{std::chrono::seconds(1'800'000'000)}};
  std::unique_ptr<Engine> a;
  PeerPtr peer;
  int udp = -1;
  uint16_t port = 0;
};

}  // namespace

TEST_F(HandshakeTimers, SecondRequestWithin2sSendsNothing) {
  Start();
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  EXPECT_EQ(Received(), 1);
  clock.Advance(1900ms);
  peer->timers.handshakeAttempts.store(5);
  EXPECT_TRUE(peer->SendHandshakeInitiation(false).ok());  // refused, no error
  EXPECT_EQ(Received(), 0);
  EXPECT_EQ(Sent(), 1u);
  // A request that is not a retry resets the attempt count even when refused.
  EXPECT_EQ(peer->timers.handshakeAttempts.load(), 0u);
}

TEST_F(HandshakeTimers, CompletionResetsSendCountAndRecordsDelay) {
  Start();
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  clock.Advance(250ms);
  peer->timersHandshakeComplete();
  EXPECT_EQ(peer->stats.handshakeDelayNano.load(), 250'000'000);
  EXPECT_EQ(peer->stats.lastHandshakeNano.load(), 1'800'000'000'250'000'000LL);
  EXPECT_TRUE(peer->connected.load());
  clock.Advance(2s);
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  EXPECT_EQ(a->log->Count("- Sending handshake initiation (0)"), 2u);
}

// Sending-side rekey, one case per row: which current key pair makes the
// next send start a handshake.
TEST_F(HandshakeTimers, KeepKeyFreshSendingTable) {
  Start();
  struct Case {
    const char* name;
    bool present, initiator;
    std::chrono::seconds age;
    uint64_t nonce;
    bool rekey;
  };
  const Case cases[] = {
      {"no key pair", false, false, 0s, 0, true},
      {"fresh initiator", true, true, 10s, 0, false},
      {"initiator 119 s", true, true, 119s, 0, false},
      {"initiator 121 s", true, true, 121s, 0, true},
      {"responder 121 s", true, false, 121s, 0, false},
      {"responder 131 s", true, false, 131s, 0, false},
      {"responder 133 s", true, false, 133s, 0, true},
      {"counter at limit", true, false, 1s, UINT64_MAX - 0xffff, false},
      {"counter above limit", true, false, 1s, UINT64_MAX - 0xfffe, true},
  };
  for (const auto& c : cases) {
    AllowNextInitiation();
    Received(0);
    SetCurrent(c.present ? Keypair(c.initiator, c.age, c.nonce) : nullptr);
    peer->keepKeyFreshSending();
    EXPECT_EQ(Received(), c.rekey ? 1 : 0) << c.name;
  }
}

TEST_F(HandshakeTimers, LastMinuteRekeyOnReceiveOnlyOnce) {
  Start();
  SetCurrent(Keypair(/*initiator=*/false, 170s));
  peer->keepKeyFreshReceiving();
  EXPECT_EQ(Received(), 0);  // not this side's own key pair
  SetCurrent(Keypair(true, 167s));
  peer->keepKeyFreshReceiving();
  EXPECT_EQ(Received(), 0);
  SetCurrent(Keypair(true, 169s));
  peer->keepKeyFreshReceiving();
  EXPECT_EQ(Received(), 1);
  AllowNextInitiation();
  peer->keepKeyFreshReceiving();
  EXPECT_EQ(Received(), 0);  // sent once for this key pair
  peer->timersHandshakeComplete();
  AllowNextInitiation();
  peer->keepKeyFreshReceiving();
  EXPECT_EQ(Received(), 1);
}

TEST_F(HandshakeTimers, KeepaliveAfterReceiveAndNewHandshakeAfterSend) {
  Start();
  peer->timersDataReceived();
  EXPECT_EQ(peer->timers.sendKeepalive->Deadline(), clock.Mono() + 10s);
  peer->timersDataReceived();  // already running: one more keepalive later
  EXPECT_TRUE(peer->timers.needAnotherKeepalive.load());
  clock.Advance(10s);
  EXPECT_TRUE(Eventually([&] { return a->log->Count("- Sending keepalive packet") >= 1; }));

  peer->timersDataSent();
  EXPECT_EQ(peer->timers.newHandshake->Deadline(), clock.Mono() + 12s);
  clock.Advance(12s);
  EXPECT_TRUE(Eventually([&] { return a->log->Count("stopped hearing back after 12 seconds") == 1; }));
}

// Mode 2 with a peer that has been connected: the 6th counted initiation
// moves to TCP, and while the network is marked down nothing is counted.
TEST_F(HandshakeTimers, Mode2ConnectedFallsBackAtSixth) {
  Start(/*mode=*/2);
  peer->connected.store(true);
  peer->networkIsDown.store(true);
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(AdvanceToRetransmit(clock, *peer));
  EXPECT_EQ(Received(), 9);
  EXPECT_EQ(peer->timers.handshakeUDPTriedTimes.load(), 0u);
  EXPECT_FALSE(a->dev->UsingTCP());

  peer->networkIsDown.store(false);
  int udpCount = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(AdvanceToRetransmit(clock, *peer));
    if (i < 4) {
      EXPECT_FALSE(a->dev->UsingTCP()) << "initiation " << i + 1;
    }
    udpCount += Received(i < 5 ? 200 : 50);
  }
  EXPECT_TRUE(a->dev->UsingTCP());
  EXPECT_EQ(udpCount, 5);
}

// Mode 2 with a peer never connected: the move to TCP comes at the 4th
// initiation, and a transport that cannot be opened then is reported.
TEST_F(HandshakeTimers, Mode2FailedSwitchToTCPIsReported) {
  Start(/*mode=*/2);
  a->dev->SetBindOpenerForTesting([](bool tcp, uint16_t port) -> qv::Result<qv::conn::CreatedBind> {
    if (tcp) return qv::Error("no route to the TCP gateway");
    return qv::conn::CreateBind(port);
  });
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AdvanceToRetransmit(clock, *peer));
  ASSERT_TRUE(Eventually([&] { return a->dev->UsingTCP(); }));
  EXPECT_TRUE(Eventually([&] { return a->log->Count("Failed to switch to TCP: no route to the TCP gateway") == 1; }));
}

// Stopping a peer waits for a running timer expiry. An expiry about to send
// an initiation needs the device's identity (and, for the move to TCP, its
// peer table); a caller that stops the peer while holding those (a key
// change, a removal, closing the device) must not wait for it forever.
TEST_F(HandshakeTimers, StopWhileRetransmissionWaitsForIdentity) {
  Start();
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  auto due = peer->timers.retransmitHandshake->Deadline();
  ASSERT_TRUE(due);
  qv::SharedMutex& identity = DeviceTestAccess::IdentityLock(*a->dev);
  identity.Lock();  // as a key change holds it
  clock.Advance(*due - clock.Mono());
  EXPECT_TRUE(Eventually([&] { return a->log->Count("retrying (try 2)") == 1; }));
  std::this_thread::sleep_for(20ms);  // the expiry now waits for the identity
  auto stopped = std::async(std::launch::async, [&] { peer->Stop(); });
  bool done = stopped.wait_for(5s) == std::future_status::ready;
  identity.Unlock();
  EXPECT_TRUE(done) << "peer stop deadlocked on a running expiry";
  stopped.wait();
  EXPECT_FALSE(peer->IsRunning());
}

TEST_F(HandshakeTimers, CloseWhileFallbackWaitsForPeerTable) {
  Start(/*mode=*/2);
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  ASSERT_TRUE(AdvanceToRetransmit(clock, *peer));
  ASSERT_TRUE(AdvanceToRetransmit(clock, *peer));
  auto due = peer->timers.retransmitHandshake->Deadline();
  ASSERT_TRUE(due);
  auto closed = std::async(std::launch::async, [&] {
    qv::MutexLock table(DeviceTestAccess::PeerTableLock(*a->dev));  // as a removal holds it while stopping the peer
    clock.Advance(*due - clock.Mono());            // the 4th initiation moves to TCP
    std::this_thread::sleep_for(50ms);
    peer->Stop();
  });
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready) << "peer stop deadlocked on the move to TCP";
  closed.wait();
}
