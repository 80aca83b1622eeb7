// Netlink notifications are outside bytes.
#include <cstddef>
#include <cstdint>

#include "qv/routemon/routemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qv::routemon::ParseNetlink(data, size);
  return 0;
}
