// The configuration file arrives from the update server: parse any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lame/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lame::ParseManifest(text, "").ok();  // only the absence of crashes matters
  (void)lame::ParseManifest(text, std::string(64, 'a')).ok();
  return 0;
}
