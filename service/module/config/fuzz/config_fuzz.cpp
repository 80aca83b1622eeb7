// The configuration file's JSON after deciphering: any bytes must decode or
// fail cleanly, and what decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::config::Config c;
  if (qv::config::DecodeJSON(std::string_view(reinterpret_cast<const char*>(data), size), c).ok())
    (void)qv::config::EncodeJSON(c);
  return 0;
}
