// Random policies through ParseLUMENOOpts: every environment entry it gives
// must be free of NUL and control bytes and the text within its bound.
#include <cstddef>
#include <cstdint>

#include "qv/agent/watermark/options.h"

namespace w = qv::agent::watermark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvane::ostralune::cfg::v1::ScreenWatermarkCfg cfg;
  if (!cfg.ParseFromArray(data, static_cast<int>(size))) return 0;
  static qv::ManualClock clock;
  w::ParseEnv env;
  env.clock = &clock;
  env.addresses = [] { return std::vector<qv::agent::helper::InterfaceAddress>{{"eth0", "", "10.1.2.3"}}; };
  auto o = w::ParseLUMENOOpts(&cfg, env);
  if (o.WatermarkTextValue.size() > w::kMaxTextBytes) __builtin_trap();
  for (const auto& e : o.Envs()) {
    for (unsigned char c : e) {
      if (c < 0x20 || c == 0x7f) __builtin_trap();
    }
  }
  return 0;
}
