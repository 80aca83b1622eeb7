// Random rule trees (decoded from the first part of the input) applied to the
// rest of the input as text: building may fail, matching must never crash,
// and every reason must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../src/utf8.h"
#include "qv/agent/engine/matcher/matcher.h"

namespace m = qv::agent::engine::matcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = std::min<size_t>(data[0], all.size());
  quorvane::ostralune::engine::v1::StringMatchEngine msg;
  if (!msg.ParseFromArray(all.data(), static_cast<int>(split))) return 0;
  auto engine = m::NewStringEngine(msg);
  if (!engine.ok()) return 0;
  auto r = (*engine)->Match(all.substr(split));
  if (!r) return 0;
  for (const auto& info : *r) {
    if (m::DropInvalidUtf8(info.Reason) != info.Reason) __builtin_trap();
  }
  return 0;
}
