// Costs of the handshake side, for comparing builds (not a test).
#include <benchmark/benchmark.h>

#include "fake_tun.h"
#include "qv/wireguard/device.h"
#include "qv/wireguard/noise_protocol.h"
#include "qv/wireguard/peer.h"
#include "qv/wireguard/ratelimiter.h"

using namespace qv::wireguard;

namespace {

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
  qv::ManualClock clock;
  Side a = MakeSide(clock), b = MakeSide(clock);
  PeerPtr pb = *a.dev->NewPeer(b.pub), pa = *b.dev->NewPeer(a.pub);
  for (auto _ : state) {
    clock.Advance(std::chrono::milliseconds(100));
    auto ini = CreateMessageInitiation(*a.dev, *pb);
    auto peer = ConsumeMessageInitiation(*b.dev, *ini);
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
  checker.Init(pk);
  generator.Init(pk);
  std::array<uint8_t, kMessageInitiationSize> msg{};
  std::vector<uint8_t> src = {127, 0, 0, 1, 0x10, 0x20};
  for (auto _ : state) {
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
  for (auto _ : state) benchmark::DoNotOptimize(f.ValidateCounter(n++ ^ 3, UINT64_MAX - 16));
}
BENCHMARK(BM_ReplayWindow);

void BM_RatelimiterAllow(benchmark::State& state) {
  qv::ratelimiter::Ratelimiter rl;
  rl.Init();
  uint8_t ip[4] = {10, 0, 0, 0};
  for (auto _ : state) {
    ++ip[3];
    benchmark::DoNotOptimize(rl.Allow(ip));
  }
  rl.Close();
}
BENCHMARK(BM_RatelimiterAllow);

}  // namespace
