// Pushed messages as a hostile server sends them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/websocket/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qv::websocket::DecodeMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.ok()) (void)qv::websocket::EncodeMsg(*m);
  return 0;
}
