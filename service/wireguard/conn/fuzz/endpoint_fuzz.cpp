// Endpoint texts of the configuration and of accepted connections.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/wireguard/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ep = qv::conn::ParseEndpoint(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ep.ok()) {
    (void)(*ep)->DstToString();
    (void)(*ep)->DstToBytes();
  }
  return 0;
}
