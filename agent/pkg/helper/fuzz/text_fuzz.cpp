// The helpers that read outside text: the version string of the system
// version file, "key: value" tool output, UTF-8 repair (whose output must
// be valid UTF-8 and never longer than three bytes per input byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv/agent/helper/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)qv::agent::helper::ParseSemanticVersion(in).ok();  // any answer is fine; no crash
  (void)qv::agent::helper::ValueOfKey(in, "Serial Number (system)");
  std::string out = qv::agent::helper::UTF8String(in);
  if (out.size() > 3 * in.size()) std::abort();
  if (qv::agent::helper::UTF8String(out) != out) std::abort();  // repair is idempotent
  return 0;
}
