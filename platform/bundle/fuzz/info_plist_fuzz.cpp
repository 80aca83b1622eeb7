// Any bytes as an application's Info.plist.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/bundle/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qv::bundle::ParseInfoPlist(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
