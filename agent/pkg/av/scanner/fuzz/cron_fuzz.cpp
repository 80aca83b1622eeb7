// Cron texts from the policy: parsing never crashes, and an accepted
// expression's next time is always later than the time asked about.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/agent/av/scanner/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto spec = qv::agent::av::scanner::CronSpec::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!spec.ok()) return 0;
  auto at = std::chrono::system_clock::from_time_t(1700000000);
  auto next = spec->Next(at);
  if (next && *next <= at) std::abort();
  return 0;
}
