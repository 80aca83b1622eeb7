// The push decoder and its check on any bytes: an error or a message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/appmng/push_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qv::appmng::DecodePushMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.ok()) (void)qv::appmng::Validation(*m, "device");  // only its not crashing matters here
  return 0;
}
