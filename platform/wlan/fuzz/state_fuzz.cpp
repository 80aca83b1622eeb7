// The Wi-Fi state file is written by whoever sets up the machine: outside bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "qv/wlan/state_backend.h"

namespace {
// The run's files, removed when the fuzzer exits.
struct Files {
  std::string path = "/tmp/wlan-state-fuzz-" + std::to_string(::getpid()) + ".json";
  ~Files() {
    for (const char* tail : {"", ".lock", ".calls"}) std::remove((path + tail).c_str());
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qv::wlan::CheckState(in);
  static Files files;
  const std::string& path = files.path;
  std::ofstream(path, std::ios::trunc) << in;
  qv::wlan::StateBackend b(path);
  auto iface = b.DefaultInterface();
  (void)b.Interfaces();
  (void)b.Scan(iface.value_or("en0"), std::nullopt);
  (void)b.QueryIdentities("");
  std::remove((path + ".calls").c_str());
  return 0;
}
