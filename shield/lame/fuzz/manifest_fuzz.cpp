// The configuration file arrives from the update server: parse any bytes,
// as they come and behind the expected first line (so the fuzzer reaches the
// line parser without having to guess it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lame/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string framed = "quorvane-vdb 1\n" + std::string(text);
  for (std::string_view t : {text, std::string_view(framed)}) {
    (void)lame::ParseManifest(t, "").ok();  // only the absence of crashes matters
    (void)lame::ParseManifest(t, std::string(64, 'a')).ok();
  }
  return 0;
}
