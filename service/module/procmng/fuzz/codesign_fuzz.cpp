// Any bytes as the output of codesign -dvvv.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/procmng/procmng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qv::procmng::ParseCodeSignAuthority(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
