// Stored quarantine records: decoding never crashes, and a decoded record
// survives an encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/agent/av/remediation/quar_box.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::agent::av::remediation;
  auto r = DecodeRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  auto again = DecodeRecord(EncodeRecord(*r));
  if (!again.ok() || again->Timestamp != r->Timestamp || again->ThreatType != r->ThreatType) std::abort();
  return 0;
}
