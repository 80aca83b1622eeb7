// The security trigger configuration as a hostile or broken server sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv/net/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  auto c = qv::net::DecodeSecurityTriggerConfig(j);
  if (!c.ok()) return 0;
  // What the decoder lets through is what the scheduler is promised.
  for (const auto* t : {&c->Global, &c->Baseline, &c->Process, &c->Software})
    if (*t && (*t)->Timer && ((*t)->Timer->Interval < 0 || (*t)->Timer->Interval > qv::net::kMaxTriggerIntervalMinutes))
      __builtin_trap();
  return 0;
}
