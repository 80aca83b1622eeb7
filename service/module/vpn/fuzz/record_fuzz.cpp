// The repair record and route texts come from disk and the gateway.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/vpn/repair_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qv::vpn::ParseVPNConfig(in);
  (void)qv::vpn::ParseRoute(in);
  return 0;
}
