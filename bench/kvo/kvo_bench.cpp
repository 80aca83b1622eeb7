// Cost of one publish: a map look-up and one non-waiting offer per
// subscriber, whether the subscribers keep up or their queues are full.
#include <benchmark/benchmark.h>

#include "qv/kvo/kvo.h"

namespace {

void BM_PublishToReaders(benchmark::State& state) {
  qv::kvo::Hub hub;
  std::vector<qv::kvo::ObserverPtr> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(hub.Subscription("t"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hub.Publish("t", 8));
    for (auto& s : subs) benchmark::DoNotOptimize(s->Chan().TryTake());
  }
}
BENCHMARK(BM_PublishToReaders)->Arg(1)->Arg(4);

void BM_PublishToFullQueues(benchmark::State& state) {
  qv::kvo::Hub hub;
  std::vector<qv::kvo::ObserverPtr> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(hub.Subscription("t"));
  for (int i = 0; i < 100; ++i) (void)hub.Publish("t", i);  // every queue full from here on
  for (auto _ : state) benchmark::DoNotOptimize(hub.Publish("t", 8));
}
BENCHMARK(BM_PublishToFullQueues)->Arg(1)->Arg(4);

void BM_PublishConcurrent(benchmark::State& state) {
  static qv::kvo::Hub hub;
  static auto stuck = hub.Subscription("t");
  for (auto _ : state) benchmark::DoNotOptimize(hub.Publish("t", 8));
}
BENCHMARK(BM_PublishConcurrent)->Threads(1)->Threads(3);

}  // namespace
