#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "data_fixture.h"
#include "device_access.h"
#include "qv/endian.h"
#include "qv/testkit/eventually.h"
#include "qv/wireguard/uapi.h"

namespace qv::wireguard::testing {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;

// Counts the events of the devices it was given to, by name.
class EventCounter {
 public:
  EventCallback Callback() {
    return [this](const char* name, const std::any&) {
      std::lock_guard l(mu_);
      ++counts_[name];
    };
  }
  int Count(const char* name) {
    std::lock_guard l(mu_);
    return counts_[name];
  }

 private:
  std::mutex mu_;  // guards counts_
  std::map<std::string, int> counts_;
};

TEST(Device, PeerTableRules) {
  TestDevice d;
  NoisePrivateKey own = NewKey();
  ASSERT_TRUE(d->SetPrivateKey(own).ok());
  NoisePublicKey a = NewKey().PublicKey(), b = NewKey().PublicKey();
  auto pa = d->NewPeer(a);
  ASSERT_TRUE(pa.ok());
  (*pa)->persistentKeepaliveInterval.store(7);
  auto again = d->NewPeer(a);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "adding existing peer");
  EXPECT_EQ(d->LookupPeer(a), *pa);
  EXPECT_EQ(d->LookupPeer(a)->persistentKeepaliveInterval.load(), 7);
  ASSERT_TRUE(d->NewPeer(b).ok());
  EXPECT_EQ(d->PeerCount(), 2u);

  // A key whose public key is a peer's removes that peer; a zero key removes all.
  NoisePrivateKey other = NewKey();
  auto pc = d->NewPeer(other.PublicKey());
  ASSERT_TRUE(pc.ok());
  d->allowedips.Insert(std::vector<uint8_t>{10, 0, 0, 0}, 8, *pc);
  ASSERT_TRUE(d->SetPrivateKey(other).ok());
  EXPECT_EQ(d->LookupPeer(other.PublicKey()), nullptr);
  EXPECT_EQ(d->allowedips.LookupIPv4(std::array<uint8_t, 4>{10, 1, 1, 1}), nullptr);
  EXPECT_EQ(d->PeerCount(), 2u);
  ASSERT_TRUE(d->SetPrivateKey(NoisePrivateKey{}).ok());
  EXPECT_EQ(d->PeerCount(), 0u);

  d->Close();
  auto closed = d->NewPeer(a);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text(), "device closed");
  EXPECT_EQ(d->Up().Text(), "device closed");
  EXPECT_FALSE(d->IsUp());
  d->Close();  // a second close does nothing
  EXPECT_EQ(d.log->Count("Interface closed"), 1u);
}

TEST(Device, UpDownEventsAndTunDown) {
  EventCounter events;
  TestDevice d(0, 1420, events.Callback());
  auto p = d->NewPeer(NewKey().PublicKey());
  ASSERT_TRUE(p.ok());
  d.tun->Event(tun::kEventDown);  // not set up yet: nothing
  d.tun->Event(tun::kEventUp);
  ASSERT_TRUE(Eventually([&] { return d->IsUp() && (*p)->IsRunning(); }));
  EXPECT_TRUE(d.log->Has("Interface set up"));
  d.tun->Event(tun::kEventDown);
  ASSERT_TRUE(Eventually([&] { return events.Count(kTunDown) == 1; }));
  EXPECT_FALSE(d->IsUp());
  EXPECT_FALSE((*p)->IsRunning());
  d->Down();  // raised on every call, also when already down
  EXPECT_EQ(events.Count(kTunDown), 2);
}

TEST(Device, ConcurrentUpAndDownEndInTheLastWish) {
  TestDevice d;
  auto p = d->NewPeer(NewKey().PublicKey());
  for (bool last : {true, false, true}) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&, i] {
        for (int j = 0; j < 20; ++j) {
          if ((i + j) % 2) {
            (void)d->Up();  // only the last wish is checked
          } else {
            d->Down();
          }
        }
      });
    for (auto& t : ts) t.join();
    if (last) {
      EXPECT_TRUE(d->Up().ok());
    } else {
      d->Down();
    }
    EXPECT_EQ(d->IsUp(), last);
    EXPECT_EQ((*p)->IsRunning(), last);
    EXPECT_EQ(DeviceTestAccess::StateCurrent(*d.dev), last);
  }
}

TEST(Device, MtuEvents) {
  TestDevice d(0, 1420);
  EXPECT_EQ(d->MTU(), 1420);
  d.tun->Event(tun::kEventMTUUpdate);
  d.tun->SetMTU(65504);
  d.tun->Event(tun::kEventMTUUpdate);
  ASSERT_TRUE(Eventually([&] { return d->MTU() == 65504; }));
  EXPECT_EQ(d.log->Count("MTU updated:"), 1u);
  EXPECT_TRUE(d.log->Has("MTU updated: 65504 (too large)"));
  d.tun->SetMTU(1300, true);
  d.tun->Event(tun::kEventMTUUpdate);
  ASSERT_TRUE(Eventually([&] { return d.log->Has("Failed to load updated MTU of device:"); }));
}

TEST(Device, UnreadableMtuFallsBack) {
  auto t = std::make_unique<FakeTun>();
  t->SetMTU(0, true);
  auto dev = NewDevice(std::move(t), Logger(), 0);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ((*dev)->MTU(), kDefaultMTU);
  (*dev)->Close();
}

TEST(Device, TunReadErrorRaisesTunDownOnlyWhileOpen) {
  EventCounter events;
  {
    TestDevice d(0, 1420, events.Callback());
    d.tun->FailNextRead();
    ASSERT_TRUE(Eventually([&] { return events.Count(kTunDown) == 1; }));
    EXPECT_TRUE(d.log->Has("Failed to read packet from TUN device: read failed"));
    EXPECT_TRUE(Eventually([&] { return d.log->Has("Routine: TUN reader - stopped"); }));
  }
  {
    TestDevice d(0, 1420, events.Callback());
    d->Close();  // the reader's read fails because of the close: no event
  }
  EXPECT_EQ(events.Count(kTunDown), 1);
}

TEST(Device, BindThatCannotOpenLeavesDeviceDown) {
  BusyUdpPort busy;
  TestDevice d;
  auto p = d->NewPeer(NewKey().PublicKey());
  ASSERT_TRUE(d->SetListenPort(busy.port).ok());  // down: only taken
  qv::Error err = d->Up();
  EXPECT_TRUE(err.Text().starts_with("update bind: ")) << err.Text();
  EXPECT_FALSE(d->IsUp());
  EXPECT_FALSE((*p)->IsRunning());
  busy.Release();
  EXPECT_TRUE(d->Up().ok());  // a later Up tries again
  EXPECT_TRUE(d->IsUp());
  EXPECT_TRUE((*p)->IsRunning());
}

TEST(Device, PaddingAndPoolCeiling) {
  EXPECT_EQ(PaddedSize(20, 1420), 32u);
  EXPECT_EQ(PaddedSize(0, 1420), 0u);
  EXPECT_EQ(PaddedSize(1420, 1420), 1420u);
  EXPECT_EQ(PaddedSize(1419, 1420), 1420u);
  EXPECT_EQ(PaddedSize(1500, 1420), 1500u);
  EXPECT_EQ(PaddedSize(65503, 65535), 65503u);  // header, padding and tag still fit a buffer

  Pool<int> pool(2);
  std::atomic<bool> abort{false};
  int* a = pool.Get(&abort);
  int* b = pool.Get(&abort);
  ASSERT_TRUE(a && b);
  abort = true;
  EXPECT_EQ(pool.Get(&abort), nullptr);  // the ceiling holds
  abort = false;
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    pool.Put(a);
  });
  EXPECT_EQ(pool.Get(&abort), a);  // waits for a returned item
  giver.join();
  EXPECT_EQ(pool.Made(), 2u);
  pool.Put(a);
  pool.Put(b);
}

// Two engines joined over loopback UDP, each on an in-memory TUN device.
struct Pair {
  TestDevice a, b;
  NoisePrivateKey ka = NewKey(), kb = NewKey();
  PeerPtr pa, pb;  // a's view of b, b's view of a

  explicit Pair(const EventCallback& onEvent = {}) : a(0, 1420, onEvent), b(0, 1420, onEvent) {
    EXPECT_TRUE(a->SetPrivateKey(ka).ok());
    EXPECT_TRUE(b->SetPrivateKey(kb).ok());
    EXPECT_TRUE(a->Up().ok());
    EXPECT_TRUE(b->Up().ok());
    IpcSetOperation(*a.dev, "public_key=" + kb.PublicKey().ToHex() + "\nendpoint=127.0.0.1:" +
                                std::to_string(b->ListenPort()) + "\nallowed_ip=10.0.0.2/32\n");
    IpcSetOperation(*b.dev, "public_key=" + ka.PublicKey().ToHex() + "\nendpoint=127.0.0.1:" +
                                std::to_string(a->ListenPort()) + "\nallowed_ip=10.0.0.1/32\n");
    pa = a->LookupPeer(kb.PublicKey());
    pb = b->LookupPeer(ka.PublicKey());
  }
};

// An IPv4/UDP packet with a sequence number in its payload.
std::vector<uint8_t> Packet(const char* src, const char* dst, uint32_t seq, size_t payload = 64) {
  payload = std::max<size_t>(payload, 4);
  std::vector<uint8_t> p(28 + payload, 0);
  p[0] = 0x45;
  StoreBE16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  std::memcpy(&p[28], &seq, 4);
  return p;
}

TEST(Pipelines, PacketsArriveInOrderTrimmedAndCounted) {
  EventCounter events;
  Pair pair(events.Callback());
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 0));
  ASSERT_EQ(pair.b.tun->Written(1).size(), 1u) << "first packet after the handshake";
  EXPECT_EQ(events.Count(kHandshakeComplete), 2);  // one per side

  const uint32_t n = 3000;
  for (uint32_t i = 1; i <= n; ++i) {
    pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", i, 4 + i % 1300));
    if (i % 200 == 0) std::this_thread::sleep_for(2ms);  // stay within the queues
  }
  auto got = pair.b.tun->Written(n + 1, 10s);
  EXPECT_GT(got.size(), n / 2);
  uint32_t last = 0;
  bool ordered = true;
  for (size_t i = 1; i < got.size(); ++i) {
    uint32_t seq;
    std::memcpy(&seq, &got[i][28], 4);
    ordered &= seq > last;
    last = seq;
    EXPECT_EQ(got[i].size(), 32u + seq % 1300) << "padding is cut to the IPv4 total length";
  }
  EXPECT_TRUE(ordered);
  EXPECT_GT(pair.pa->stats.txBytes.load(), 0u);
  EXPECT_GT(pair.pb->stats.rxBytes.load(), 0u);
  auto stats = pair.b->Statistics();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].publicKey, pair.ka.PublicKey());
  EXPECT_EQ(stats[0].endpoint, "127.0.0.1:" + std::to_string(pair.a->ListenPort()));
  EXPECT_EQ(stats[0].rxBytes, pair.pb->stats.rxBytes.load());
  EXPECT_GT(stats[0].lastHandshakeNano, 0);

  // A source address that is not allowed for the peer is dropped.
  size_t before = pair.b.tun->Written(0).size();
  pair.a.tun->Inject(Packet("10.0.0.9", "10.0.0.2", 7));
  EXPECT_TRUE(Eventually([&] { return pair.b.log->Has("IPv4 packet with disallowed source address from"); }));
  EXPECT_EQ(pair.b.tun->Written(0).size(), before);
}

// One batch read from the TUN with packets for two peers, interleaved and
// in runs: each peer gets exactly its own, in order.
TEST(Pipelines, OneBatchForTwoPeersIsSplitByDestination) {
  TestDevice a, b, c;
  NoisePrivateKey ka = NewKey(), kb = NewKey(), kc = NewKey();
  for (auto [dev, key] : {std::pair{&a, &ka}, std::pair{&b, &kb}, std::pair{&c, &kc}}) {
    ASSERT_TRUE((*dev)->SetPrivateKey(*key).ok());
    ASSERT_TRUE((*dev)->Up().ok());
  }
  auto peer = [](NoisePrivateKey& key, TestDevice& at, const char* allowed) {
    return "public_key=" + key.PublicKey().ToHex() + "\nendpoint=127.0.0.1:" + std::to_string(at->ListenPort()) +
           "\nallowed_ip=" + allowed + "\n";
  };
  IpcSetOperation(*a.dev, peer(kb, b, "10.0.0.2/32") + peer(kc, c, "10.0.0.3/32"));
  IpcSetOperation(*b.dev, peer(ka, a, "10.0.0.1/32"));
  IpcSetOperation(*c.dev, peer(ka, a, "10.0.0.1/32"));
  // Handshakes first, one packet each.
  a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 0));
  a.tun->Inject(Packet("10.0.0.1", "10.0.0.3", 0));
  ASSERT_EQ(b.tun->Written(1).size(), 1u);
  ASSERT_EQ(c.tun->Written(1).size(), 1u);

  const char* order = "bbcbccbbbcb";
  std::vector<std::vector<uint8_t>> batch;
  for (uint32_t i = 0; order[i] != 0; ++i) batch.push_back(Packet("10.0.0.1", order[i] == 'b' ? "10.0.0.2" : "10.0.0.3", i + 1));
  a.tun->InjectAll(std::move(batch));
  auto seqs = [](FakeTun* tun, size_t n) {
    std::vector<uint32_t> out;
    for (auto& p : tun->Written(n + 1)) {
      uint32_t seq;
      std::memcpy(&seq, &p[28], 4);
      out.push_back(seq);
    }
    return out;
  };
  EXPECT_EQ(seqs(b.tun, 7), (std::vector<uint32_t>{0, 1, 2, 4, 7, 8, 9, 11}));
  EXPECT_EQ(seqs(c.tun, 4), (std::vector<uint32_t>{0, 3, 5, 6, 10}));
}

// What the kernel answers within the write of a lone packet (a ping) is
// taken and sent back by the receive task that wrote it. This TUN wakes no
// reader for answers, so the TUN reader would find one only after its
// wait: each answer must have been read by the receive task.
TEST(Pipelines, AnAnswerToALonePacketLeavesFromTheReceiveTask) {
  Pair pair;
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 0));
  ASSERT_EQ(pair.b.tun->Written(1).size(), 1u);
  pair.b.tun->AnswerWrites(
      [](const std::vector<uint8_t>& p) {
        std::vector<uint8_t> answer = p;
        std::swap_ranges(answer.begin() + 12, answer.begin() + 16, answer.begin() + 16);
        answer[28] += 100;
        return std::optional(answer);
      },
      /*quietly=*/true);
  const size_t n = 3;
  for (size_t i = 1; i <= n; ++i) {
    // Lone: the sequential receiver is back waiting.
    ASSERT_TRUE(Eventually([&] { return pair.pb->queue.inbound->ConsumerIdle(); }));
    pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", static_cast<uint32_t>(i)));
    auto back = pair.a.tun->Written(i);
    ASSERT_EQ(back.size(), i);
    EXPECT_EQ(back[i - 1][28], 100 + i);
    EXPECT_EQ(back[i - 1][12], 10);
    EXPECT_EQ(back[i - 1][15], 2) << "from b";
  }
  EXPECT_EQ(pair.b.tun->ReadBy(), std::vector<std::string>(n, "wg-recv-v4"));
}

// Lone traffic: once the TUN has been quiet, the IPv4 receive task waits on
// it together with its socket and reads a request itself (its answer then
// comes to the same thread); a burst gives the TUN back to the reader, and
// nothing is lost or reordered on the way.
TEST(Pipelines, LoneRequestsAreReadByTheReceiveTaskAndABurstGivesTheTunBack) {
  Pair pair;
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 0));
  ASSERT_EQ(pair.b.tun->Written(1).size(), 1u);
  ASSERT_TRUE(Eventually([&] { return DeviceTestAccess::TunDelegated(*pair.a.dev); }));
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 1));
  ASSERT_EQ(pair.b.tun->Written(2).size(), 2u);
  EXPECT_EQ(pair.a.tun->ReadBy().back(), "wg-recv-v4");

  const uint32_t burst = 40;
  std::vector<std::vector<uint8_t>> batch;
  for (uint32_t i = 0; i < burst; ++i) batch.push_back(Packet("10.0.0.1", "10.0.0.2", 2 + i));
  pair.a.tun->InjectAll(std::move(batch));
  auto got = pair.b.tun->Written(2 + burst);
  ASSERT_EQ(got.size(), 2 + burst);
  for (uint32_t i = 0; i < got.size(); ++i) {
    uint32_t seq;
    std::memcpy(&seq, &got[i][28], 4);
    EXPECT_EQ(seq, i);
  }
  auto readers = pair.a.tun->ReadBy();
  EXPECT_EQ(readers.back(), "wg-tun-reader") << "the burst went back to the reader";
}

// A receiver that cannot write holds the queues back instead of losing
// packets: a burst larger than every queue arrives whole and in order once
// the interface takes packets again (the socket buffer holds the rest).
TEST(Pipelines, SlowInterfaceLosesNothing) {
  Pair pair;
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 0));
  ASSERT_EQ(pair.b.tun->Written(1).size(), 1u);
  pair.b.tun->HoldWrites(true);
  const uint32_t n = 2500;  // past the inbound and decryption queues together
  for (uint32_t i = 1; i <= n; ++i) {
    pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", i, 4 + i % 64));
    if (i % 200 == 0) std::this_thread::sleep_for(2ms);  // the sending side stays within its queues
  }
  ASSERT_TRUE(Eventually([&] { return pair.pb->queue.inbound->Size() == kQueueSize; }));
  std::this_thread::sleep_for(100ms);  // the rest reaches b's socket
  pair.b.tun->HoldWrites(false);
  auto got = pair.b.tun->Written(n + 1, 10s);
  ASSERT_EQ(got.size(), n + 1);
  for (uint32_t i = 0; i <= n; ++i) {
    uint32_t seq;
    std::memcpy(&seq, &got[i][28], 4);
    ASSERT_EQ(seq, i);
  }
}

// Without a key pair packets wait in the nonce queue; past 1024 the oldest
// make room, and once the handshake completes the rest leave in order.
TEST(Pipelines, PacketsWaitForTheKeyAndTheOldestMakeRoom) {
  Pair pair;
  conn::EndpointPtr good;
  {
    qv::MutexLock l(pair.pa->mutex);
    good = pair.pa->endpoint;
    pair.pa->endpoint = *conn::ParseEndpoint("127.0.0.1:9");  // nobody answers there
  }
  const uint32_t n = 1100;
  // The nonce task waits for a key pair with the first packet queued; only
  // then does the flood start.
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 0));
  ASSERT_TRUE(Eventually([&] { return pair.a.log->Has("- Awaiting keypair"); }));
  for (uint32_t i = 1; i < n; ++i) pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", i));
  ASSERT_TRUE(Eventually([&] { return pair.pa->queue.nonce->Size() == kQueueSize; }));
  {
    qv::MutexLock l(pair.pa->mutex);
    pair.pa->endpoint = good;  // the next retransmission (seconds away) reaches b
  }
  // The queue holds the newest 1024. Released at once, all arrive: full
  // queues further on hold the nonce task back rather than drop.
  auto got = pair.b.tun->Written(kQueueSize, 10s);
  ASSERT_EQ(got.size(), kQueueSize);
  for (size_t i = 0; i < got.size(); ++i) {
    uint32_t seq;
    std::memcpy(&seq, &got[i][28], 4);
    ASSERT_EQ(seq, n - kQueueSize + i);
  }
}

// Packets read while the ones that waited for the key leave (the reader
// numbers packets itself once nothing waits) never overtake them.
TEST(Pipelines, PacketsReadWhileTheWaitingOnesLeaveStayBehindThem) {
  Pair pair;
  conn::EndpointPtr good;
  {
    qv::MutexLock l(pair.pa->mutex);
    good = pair.pa->endpoint;
    pair.pa->endpoint = *conn::ParseEndpoint("127.0.0.1:9");
  }
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 0));
  ASSERT_TRUE(Eventually([&] { return pair.a.log->Has("- Awaiting keypair"); }));
  {
    qv::MutexLock l(pair.pa->mutex);
    pair.pa->endpoint = good;  // the next retransmission (seconds away) reaches b
  }
  // A steady stream until well after the handshake: the queue fills (the
  // oldest make room), drains, and the stream goes on past it.
  uint32_t seq = 1;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (pair.b.tun->Written(0).size() < kQueueSize + 300 && std::chrono::steady_clock::now() < until) {
    for (int k = 0; k < 8; ++k) pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", seq++));
    std::this_thread::sleep_for(500us);
  }
  uint32_t last = seq - 1;
  ASSERT_TRUE(Eventually([&] {
    auto got = pair.b.tun->Written(0);
    if (got.empty()) return false;
    uint32_t s;
    std::memcpy(&s, &got.back()[28], 4);
    return s == last;
  }));
  auto got = pair.b.tun->Written(0);
  ASSERT_GE(got.size(), kQueueSize + 300);
  for (size_t i = 1; i < got.size(); ++i) {
    uint32_t before, now;
    std::memcpy(&before, &got[i - 1][28], 4);
    std::memcpy(&now, &got[i][28], 4);
    ASSERT_LT(before, now) << "at " << i;
  }
}

TEST(Pipelines, NetworkDownAndUpOncePerOutage) {
  EventCounter events;
  Pair pair(events.Callback());
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 0));
  ASSERT_EQ(pair.b.tun->Written(1).size(), 1u);
  conn::EndpointPtr good;
  {
    qv::MutexLock l(pair.pa->mutex);
    good = pair.pa->endpoint;
    pair.pa->endpoint = *conn::ParseEndpoint("255.255.255.255:9");  // sendto refuses broadcast
  }
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 1));
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 2));
  ASSERT_TRUE(Eventually([&] { return pair.a.log->Count("- Failed to send data packet") >= 2; }));
  EXPECT_EQ(events.Count(kNetworkDown), 1);
  {
    qv::MutexLock l(pair.pa->mutex);
    pair.pa->endpoint = good;
  }
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 3));
  ASSERT_TRUE(Eventually([&] { return events.Count(kNetworkUp) == 1; }));
  pair.a.tun->Inject(Packet("10.0.0.1", "10.0.0.2", 4));
  ASSERT_EQ(pair.b.tun->Written(3).size(), 3u);
  EXPECT_EQ(events.Count(kNetworkUp), 1);
  EXPECT_EQ(events.Count(kNetworkDown), 1);
}

}  // namespace
}  // namespace qv::wireguard::testing
