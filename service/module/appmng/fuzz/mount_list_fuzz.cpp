// The mounted-image list decoder on any bytes (XML and binary property lists).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/appmng/dmg_mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = qv::appmng::ParseMountList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (list.ok()) (void)qv::appmng::MountsOf(*list, "/x.dmg");
  return 0;
}
