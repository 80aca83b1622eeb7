// Decoding realistic audit records from memory, directly and cut from the
// stream as the running reader does, beside memcpy of the same bytes. All
// report records per second (items_per_second).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv/bsm/reader.h"
#include "qv/bsmfeed/encoder.h"

namespace {

constexpr size_t kRecords = 4096;

struct Corpus {
  std::vector<uint8_t> bytes;
  size_t records = 0;
};

// Open-for-reading records with varied paths, processes and signers.
const Corpus& Records() {
  static const Corpus corpus = [] {
    Corpus c;
    const char* signers[] = {"com.microsoft.Word", "com.apple.mail", "org.mozilla.firefox", "com.tinyspeck.slackmacgap"};
    for (size_t i = 0; i < kRecords; ++i) {
      qv::bsmfeed::FileEvent ev;
      ev.event = i % 3 ? 72 : 3;
      ev.seconds = 1718000000 + static_cast<uint32_t>(i);
      ev.pid = 400 + static_cast<uint32_t>(i % 97);
      ev.path = "/Users/alice/Documents/project-" + std::to_string(i % 50) + "/quarterly report " +
                std::to_string(i) + ".docx";
      ev.signer_id = signers[i % 4];
      auto rec = qv::bsmfeed::FileEventRecord(ev);
      c.bytes.insert(c.bytes.end(), rec.begin(), rec.end());
      ++c.records;
    }
    return c;
  }();
  return corpus;
}

void BM_DecodeRecords(benchmark::State& state) {
  const Corpus& c = Records();
  for (auto _ : state) {
    qv::bsm::MemorySource src(c.bytes);
    size_t ok = 0;
    while (src.Remaining() > 0) {
      qv::bsm::BSMRecord rec = qv::bsm::ReadBSMRecord(src);
      ok += rec.Err.ok();
      benchmark::DoNotOptimize(rec.Tokens.data());
    }
    if (ok != c.records) state.SkipWithError("a record failed to decode");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_DecodeRecords);

// The same bytes as the running reader takes them: cut into whole records
// (header, count and trailer checked, garbage skipped) before decoding.
void BM_StreamRecords(benchmark::State& state) {
  const Corpus& c = Records();
  for (auto _ : state) {
    qv::bsm::MemorySource src(c.bytes);
    qv::bsm::RecordStream stream(src, [](const std::string&) {});
    size_t ok = 0;
    for (size_t i = 0; i < c.records; ++i) {
      qv::bsm::BSMRecord rec = stream.Next();
      ok += rec.Err.ok();
      benchmark::DoNotOptimize(rec.Tokens.data());
    }
    if (ok != c.records) state.SkipWithError("a record failed to decode");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_StreamRecords);

void BM_MemcpySameBytes(benchmark::State& state) {
  const Corpus& c = Records();
  std::vector<uint8_t> dst(c.bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), c.bytes.data(), c.bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace

BENCHMARK_MAIN();
