// The handshake side of running engines over loopback sockets: two engines
// completing a handshake, cookie replies under a flood, the retransmission
// timers of a peer that never answers and the move to TCP of protocol mode 2.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "handshake_fixture.h"
#include "python_check.h"
#include "qv/endian.h"
#include "qv/wireguard/cookie.h"
#include "qv/wireguard/noise_protocol.h"

using namespace qv::wireguard;
using namespace qv::wireguard::testing;
using namespace std::chrono_literals;

namespace {


std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

uint32_t TypeOf(const std::vector<uint8_t>& m) { return m.size() >= 4 ? m[0] : 0; }

class HandshakeNet : public ::testing::Test {
 protected:
  void TearDown() override { InitProtocol("v1"); }
};

}  // namespace

TEST_F(HandshakeNet, TwoEnginesCompleteOverUdpForBothIdentifiers) {
  for (const char* version : {"v1", "v2"}) {
    InitProtocol(version);
    auto a = MakeEngine(qv::RealClock());
    auto b = MakeEngine(qv::RealClock());
    CompletionCounter events({a.get(), b.get()});
    ASSERT_TRUE(a->dev->Up().ok());
    ASSERT_TRUE(b->dev->Up().ok());
    ASSERT_TRUE(a->dev->IsUp() && b->dev->IsUp());
    auto peerB = a->AddPeer(b->pub, Loopback(b->dev->ListenPort()));
    auto peerA = b->AddPeer(a->pub, Loopback(a->dev->ListenPort()));
    ASSERT_TRUE(peerA && peerB);

    ASSERT_TRUE(peerB->SendHandshakeInitiation(false).ok());
    ASSERT_TRUE(events.WaitTotal(2, 5s)) << version;
    // a's keepalive confirms b's pending key pair.
    EXPECT_TRUE(Eventually([&] { return peerA->keypairs.Current() != nullptr; })) << version;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.For(peerA.get()), 1u) << version;
    EXPECT_EQ(events.For(peerB.get()), 1u) << version;
    EXPECT_TRUE(peerB->connected.load());
    EXPECT_EQ(peerB->timers.handshakeSendTimes.load(), 0u);
    EXPECT_GT(peerB->stats.lastHandshakeNano.load(), 0);
    EXPECT_GE(peerB->stats.handshakeDelayNano.load(), 0);
    EXPECT_EQ(a->log->Count("- Sending handshake initiation (0)"), 1u);
    EXPECT_EQ(b->log->Count("- Received handshake initiation"), 1u);
  }
}

// Not under load an initiation with a zero MAC2 is answered. A flood puts the
// responder under load: it answers with cookie replies (opened here by
// python3-nacl), and the next initiation carrying MAC2 is accepted.
TEST_F(HandshakeNet, CookieRepliesUnderFloodThenMac2Accepted) {
  qv::ManualClock clock{qv::Clock::WallTime{std::chrono::seconds(1'800'000'000)}};
  auto a = MakeEngine(clock);  // makes initiations only; stays down
  auto b = MakeEngine(clock);
  ASSERT_TRUE(b->dev->Up().ok());
  int sock = LoopbackSocket(SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  int big = 4 << 20;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto peerB = a->AddPeer(b->pub);
  auto peerA = b->AddPeer(a->pub, Loopback(LocalPort(sock)));
  uint16_t bport = b->dev->ListenPort();

  auto makeInitiation = [&] {
    clock.Advance(100ms);
    auto ini = CreateMessageInitiation(*a->dev, *peerB);
    auto bytes = ini->Marshal();
    peerB->cookieGenerator.AddMacs(bytes);
    return bytes;
  };
  auto awaitType = [&](uint32_t type, int tries) -> std::vector<uint8_t> {
    for (int i = 0; i < tries; ++i) {
      auto m = RecvDatagram(sock, 200);
      if (TypeOf(m) == type) return m;
    }
    return {};
  };

  auto plain = makeInitiation();
  SendDatagram(sock, plain, bport);
  ASSERT_EQ(awaitType(2, 20).size(), kMessageResponseSize);

  auto flood = makeInitiation();
  std::vector<uint8_t> reply;
  for (int round = 0; round < 30 && reply.empty(); ++round) {
    for (int i = 0; i < 500; ++i) SendDatagram(sock, flood, bport);
    reply = awaitType(3, 5);
  }
  ASSERT_EQ(reply.size(), kMessageCookieReplySize) << "no cookie reply after the flood";
  EXPECT_EQ(qv::LoadLE32(&reply[kMessageCookieReplyOffsetReceiver]), qv::LoadLE32(&flood[kMessageSenderOffset]));

  if (HavePythonNacl()) {
    std::string py = "import hashlib, nacl.bindings as n; pk=bytes.fromhex(\"" + b->pub.ToHex() +
                     "\"); r=bytes.fromhex(\"" + Hex(reply) + "\"); m=bytes.fromhex(\"" + Hex(flood) +
                     "\"); print(len(n.crypto_aead_xchacha20poly1305_ietf_decrypt(r[32:64], m[116:132], r[8:32], "
                     "hashlib.blake2s(b\"cookie--\"+pk).digest())))";
    EXPECT_EQ(Python(py), "16");
  }

  MessageCookieReply decoded;
  ASSERT_TRUE(decoded.Unmarshal(reply));
  ASSERT_TRUE(peerB->cookieGenerator.ConsumeReply(decoded));
  // Let the flood drain; the device stays under load (its clock is frozen).
  while (!RecvDatagram(sock, 300).empty()) {
  }
  ASSERT_TRUE(b->dev->IsUnderLoad());
  auto withCookie = makeInitiation();
  SendDatagram(sock, withCookie, bport);
  auto response = awaitType(2, 20);
  ASSERT_EQ(response.size(), kMessageResponseSize) << "MAC2-carrying initiation not accepted";
  EXPECT_GE(b->log->Count("Sending cookie response for denied handshake message for"), 1u);
  close(sock);
}

// A peer that never answers gets 20 initiations about 2 to 2.33 s apart, and
// then nothing more.
TEST_F(HandshakeNet, StoppedPeerGets20InitiationsThenSilence) {
  qv::ManualClock clock{qv::Clock::WallTime{std::chrono::seconds(1'800'000'000)}};
  auto a = MakeEngine(clock);
  ASSERT_TRUE(a->dev->Up().ok());
  int sock = LoopbackSocket(SOCK_DGRAM, 0);
  auto silent = *NewPrivateKey();
  auto peer = a->AddPeer(silent.PublicKey(), Loopback(LocalPort(sock)));
  ASSERT_TRUE(peer);

  std::vector<qv::Clock::MonoTime> arrivals;
  auto drain = [&] {
    while (Readable(sock, 0)) {
      if (TypeOf(RecvDatagram(sock, 0)) == 1) arrivals.push_back(clock.Mono());
    }
  };
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  ASSERT_TRUE(Readable(sock, 1000));
  drain();
  for (int i = 0; i < 30 && AdvanceToRetransmit(clock, *peer); ++i) {
    Readable(sock, 200);
    drain();
  }
  clock.Advance(60s);  // then silence
  std::this_thread::sleep_for(50ms);
  drain();
  ASSERT_EQ(arrivals.size(), 20u);
  for (size_t i = 1; i < arrivals.size(); ++i) {
    auto gap = arrivals[i] - arrivals[i - 1];
    EXPECT_GE(gap, 2000ms) << "gap " << i;
    EXPECT_LE(gap, 2333ms) << "gap " << i;
  }
  EXPECT_EQ(a->log->Count("retrying (try 2)"), 1u);
  EXPECT_EQ(a->log->Count("retrying (try 20)"), 1u);
  EXPECT_EQ(a->log->Count("retrying (try 21)"), 0u);
  EXPECT_EQ(a->log->Count("Handshake did not complete after 20 attempts, giving up"), 1u);
  close(sock);
}

// Protocol mode 2, never connected: initiations 1 to 3 over UDP, from the
// 4th on over TCP (length-prefixed frames to the same address).
TEST_F(HandshakeNet, Mode2MovesToTcpAtFourthInitiation) {
  qv::ManualClock clock{qv::Clock::WallTime{std::chrono::seconds(1'800'000'000)}};
  auto a = MakeEngine(clock, /*mode=*/2);
  ASSERT_TRUE(a->dev->Up().ok());
  // A UDP port whose TCP twin is free: another program may hold the latter.
  int udp = -1, listener = -1;
  uint16_t port = 0;
  for (int tries = 0; tries < 50 && listener < 0; ++tries) {
    if (udp >= 0) close(udp);
    udp = LoopbackSocket(SOCK_DGRAM, 0);
    port = LocalPort(udp);
    listener = LoopbackSocket(SOCK_STREAM, port);
  }
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 4), 0);
  auto silent = *NewPrivateKey();
  auto peer = a->AddPeer(silent.PublicKey(), Loopback(port));

  int udpCount = 0, tcpCount = 0, conn = -1;
  std::vector<uint8_t> stream;
  auto drain = [&] {
    while (Readable(udp, 0)) udpCount += TypeOf(RecvDatagram(udp, 0)) == 1;
    if (conn < 0 && Readable(listener, 0)) conn = accept(listener, nullptr, nullptr);
    while (conn >= 0 && Readable(conn, 0)) {
      uint8_t buf[4096];
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      stream.insert(stream.end(), buf, buf + n);
    }
    while (stream.size() >= 4 + kMessageInitiationSize) {
      uint32_t len = qv::LoadLE32(stream.data());
      EXPECT_EQ(len, kMessageInitiationSize);
      tcpCount += stream[4] == 1;
      stream.erase(stream.begin(), stream.begin() + 4 + len);
    }
  };
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  ASSERT_TRUE(Readable(udp, 1000));
  drain();
  for (int i = 0; i < 10 && tcpCount < 3 && AdvanceToRetransmit(clock, *peer); ++i) {
    Eventually([&] {
      drain();
      return udpCount + tcpCount == i + 2;
    }, 1000ms);
    if (udpCount + tcpCount == 3) {
      EXPECT_FALSE(a->dev->UsingTCP());
    }
  }
  EXPECT_EQ(udpCount, 3);
  EXPECT_EQ(tcpCount, 3);
  EXPECT_TRUE(a->dev->UsingTCP());
  if (conn >= 0) close(conn);
  close(listener);
  close(udp);
}

// The same in real time (about 50 s), run on request with QV_SLOW_TESTS=1.
TEST_F(HandshakeNet, StoppedPeerRealTime) {
  if (getenv("QV_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set QV_SLOW_TESTS=1 to run (50 s)";
  auto a = MakeEngine(qv::RealClock());
  ASSERT_TRUE(a->dev->Up().ok());
  int sock = LoopbackSocket(SOCK_DGRAM, 0);
  auto peer = a->AddPeer(NoisePrivateKey(*NewPrivateKey()).PublicKey(), Loopback(LocalPort(sock)));
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  ASSERT_TRUE(peer->SendHandshakeInitiation(false).ok());
  auto end = std::chrono::steady_clock::now() + 55s;
  while (std::chrono::steady_clock::now() < end) {
    auto m = RecvDatagram(sock, 200);
    if (TypeOf(m) == 1) arrivals.push_back(std::chrono::steady_clock::now());
  }
  ASSERT_EQ(arrivals.size(), 20u);
  for (size_t i = 1; i < arrivals.size(); ++i) {
    auto gap = arrivals[i] - arrivals[i - 1];
    EXPECT_GE(gap, 1950ms) << "gap " << i;
    EXPECT_LE(gap, 2450ms) << "gap " << i;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - arrivals.back(), 7s);  // silence since the last one
  close(sock);
}

// An initiation from another source address is answered at the configured
// endpoint (roaming is off); a wrong MAC1 gets nothing back; a cookie reply
// for an index of no running peer is dropped without a log line.
TEST_F(HandshakeNet, SourceAddressMac1AndStrayCookieReply) {
  qv::ManualClock clock{qv::Clock::WallTime{std::chrono::seconds(1'800'000'000)}};
  auto a = MakeEngine(clock);
  auto b = MakeEngine(clock);
  ASSERT_TRUE(b->dev->Up().ok());
  int endpoint = LoopbackSocket(SOCK_DGRAM, 0);
  int other = LoopbackSocket(SOCK_DGRAM, 0);
  auto peerB = a->AddPeer(b->pub);
  auto peerA = b->AddPeer(a->pub, Loopback(LocalPort(endpoint)));
  uint16_t bport = b->dev->ListenPort();

  clock.Advance(100ms);
  auto ini = CreateMessageInitiation(*a->dev, *peerB)->Marshal();
  peerB->cookieGenerator.AddMacs(ini);
  SendDatagram(other, ini, bport);
  EXPECT_EQ(RecvDatagram(endpoint, 2000).size(), kMessageResponseSize);
  EXPECT_TRUE(RecvDatagram(other, 200).empty());
  {
    qv::ReaderLock l(peerA->mutex);
    EXPECT_EQ(peerA->endpoint->DstToString(), Loopback(LocalPort(endpoint)));
  }

  clock.Advance(100ms);
  auto bad = CreateMessageInitiation(*a->dev, *peerB)->Marshal();
  peerB->cookieGenerator.AddMacs(bad);
  bad[kMessageInitiationSize - 32] ^= 1;
  SendDatagram(other, bad, bport);
  EXPECT_TRUE(Eventually([&] { return b->log->Count("Received packet with invalid mac1") == 1; }));
  EXPECT_TRUE(RecvDatagram(other, 200).empty());
  EXPECT_TRUE(RecvDatagram(endpoint, 0).empty());

  MessageCookieReply stray;
  stray.Type = 3;
  stray.Receiver = 0x12345678;
  SendDatagram(other, stray.Marshal(), bport);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b->log->Count("cookie response"), 0u);
  close(endpoint);
  close(other);
}
