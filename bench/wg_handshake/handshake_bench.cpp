// Costs of the handshake side, for comparing builds (not a test).
#include <benchmark/benchmark.h>

#include "fake_tun.h"
#include "qv/wireguard/device.h"
#include "qv/wireguard/noise_protocol.h"
#include "qv/wireguard/peer.h"
#include "qv/wireguard/ratelimiter.h"

using namespace qv::wireguard;

namespace {

// Benchmarks the parts of the tunnel around the handshake: the key exchange, message MACs, replay
// window, rate limiter and peer timers. Devices sit on a fake tunnel interface, so no real one is
// needed. The handshake case plays both sides in one thread under a manual clock, while the timer
// cases use RunningDevice, which runs on the real clock. Devices are closed explicitly once a case
// is done with them.
struct Side {
  std::unique_ptr<Device> dev;
  NoisePublicKey pub{};
};

Side MakeSide(qv::Clock& clock) {
  Side s;
  auto made = NewDevice(std::make_unique<testing::FakeTun>(), NewLogger({}, 0, ""), 0, clock, 1);
  s.dev = std::move(made.value());
  NoisePrivateKey k = *NewPrivateKey();
  s.pub = k.PublicKey();
  (void)s.dev->SetPrivateKey(k);
  return s;
}

// Initiation, response and both key derivations, one side each.
void BM_FullHandshake(benchmark::State& state) {
  // Declared before the sides, so it outlives the devices that were given a reference to it.
  qv::ManualClock clock;
  Side a = MakeSide(clock), b = MakeSide(clock);
  // Each device registers the other's public key: pb is B as A sees it, pa is A as B sees it.
  PeerPtr pb = *a.dev->NewPeer(b.pub), pa = *b.dev->NewPeer(a.pub);
  for (auto _ : state) {
    // The clock stands still otherwise, and a WireGuard responder refuses an initiation whose
    // timestamp is not later than the last one from that peer.
    clock.Advance(std::chrono::milliseconds(100));
    auto ini = CreateMessageInitiation(*a.dev, *pb);
    auto peer = ConsumeMessageInitiation(*b.dev, *ini);
    // B can derive its session as soon as the response is made; A has to consume that response
    // first.
    auto res = CreateMessageResponse(*b.dev, *peer);
    (void)pa->BeginSymmetricSession();
    (void)ConsumeMessageResponse(*a.dev, *res);
    (void)pb->BeginSymmetricSession();
  }
  a.dev->Close();
  b.dev->Close();
}
BENCHMARK(BM_FullHandshake);

void BM_Mac1AndMac2(benchmark::State& state) {
  NoisePublicKey pk{};
  pk.fill(3);
  CookieChecker checker;
  CookieGenerator generator;
  // Both sides need the same public key, because mac1 is keyed from it.
  checker.Init(pk);
  generator.Init(pk);
  std::array<uint8_t, kMessageInitiationSize> msg{};
  std::vector<uint8_t> src = {127, 0, 0, 1, 0x10, 0x20};
  for (auto _ : state) {
    // Writes the MACs into msg, so it has to run before the checks. The generator never receives a
    // cookie here.
    generator.AddMacs(msg);
    benchmark::DoNotOptimize(checker.CheckMAC1(msg));
    benchmark::DoNotOptimize(checker.CheckMAC2(msg, src));
  }
}
BENCHMARK(BM_Mac1AndMac2);

void BM_ReplayWindow(benchmark::State& state) {
  qv::replay::ReplayFilter f;
  f.Init();
  uint64_t n = 0;
  // XOR with 3 reverses each group of four: 0, 1, 2, 3 become 3, 2, 1, 0, then 7, 6, 5, 4. The
  // filter thus sees late counters as well as new ones, but no repeats.
  for (auto _ : state) benchmark::DoNotOptimize(f.ValidateCounter(n++ ^ 3, UINT64_MAX - 16));
}
BENCHMARK(BM_ReplayWindow);

void BM_RatelimiterAllow(benchmark::State& state) {
  qv::ratelimiter::Ratelimiter rl;
  if (!rl.Init().ok()) {
    state.SkipWithError("no cleaner thread");
    return;
  }
  uint8_t ip[4] = {10, 0, 0, 0};
  for (auto _ : state) {
    // The byte wraps from 255 to 0, so the calls cycle through 256 addresses.
    ++ip[3];
    benchmark::DoNotOptimize(rl.Allow(ip));
  }
  rl.Close();
}
BENCHMARK(BM_RatelimiterAllow);

// A running device with `n` running peers, timers armed as traffic arms them.
std::unique_ptr<Device> RunningDevice(int n, std::vector<PeerPtr>& peers) {
  auto made = NewDevice(std::make_unique<testing::FakeTun>(), NewLogger({}, 0, ""), 0, qv::RealClock(), 1);
  if (!made.ok() || !(*made)->SetPrivateKey(*NewPrivateKey()).ok() || !(*made)->Up().ok()) return nullptr;
  for (int i = 0; i < n; ++i) {
    // A fresh key per peer, used only to give each a distinct public key.
    auto p = (*made)->NewPeer(NoisePrivateKey(*NewPrivateKey()).PublicKey());
    if (!p.ok()) return nullptr;
    (*p)->persistentKeepaliveInterval.store(25);
    (*p)->timersSessionDerived();
    (*p)->timersAnyAuthenticatedPacketTraversal();
    // The caller's vector holds these handles as well, so BM_StartAndStopPeers clears it before
    // closing the device.
    peers.push_back(*p);
  }
  return std::move(*made);
}

// The timer hooks that run with every data packet sent, among n peers.
void BM_PacketTimerHooks(benchmark::State& state) {
  std::vector<PeerPtr> peers;
  auto dev = RunningDevice(static_cast<int>(state.range(0)), peers);
  if (!dev) {
    state.SkipWithError("device did not start");
    return;
  }
  // Only the first peer is driven. The others just keep timers armed, so comparing 1 with 200
  // peers shows what their number costs.
  Peer& p = *peers.front();
  for (auto _ : state) {
    p.timersAnyAuthenticatedPacketTraversal();
    p.timersAnyAuthenticatedPacketSent();
    p.timersDataSent();
  }
  dev->Close();
}
BENCHMARK(BM_PacketTimerHooks)->Arg(1)->Arg(200);

// Starting n peers on a running device (their tasks and timers) and
// stopping them again.
void BM_StartAndStopPeers(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<PeerPtr> peers;
    // Creating the device and generating the peers' keys fall inside the timed part too.
    auto dev = RunningDevice(static_cast<int>(state.range(0)), peers);
    if (!dev) {
      state.SkipWithError("device did not start");
      return;
    }
    dev->RemoveAllPeers();
    // Releasing the handles and closing the device are kept out of the measurement.
    state.PauseTiming();
    peers.clear();
    dev->Close();
    dev.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartAndStopPeers)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
