// The install status text on any bytes; a parsed text prints back the same numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/appmng/install_tasks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = qv::appmng::UnmarshalInstallStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  // Times the clock can hold (system_clock counts nanoseconds in 64 bits).
  if (info.ok() && info->UpdatedAt > -9'000'000'000 && info->UpdatedAt < 9'000'000'000) {
    auto again = qv::appmng::UnmarshalInstallStatus(
        qv::appmng::MarshalInstallStatus(info->Status, qv::Clock::WallTime(std::chrono::seconds(info->UpdatedAt))));
    if (!again.ok() || again->Status != info->Status || again->UpdatedAt != info->UpdatedAt) std::abort();
  }
  return 0;
}
