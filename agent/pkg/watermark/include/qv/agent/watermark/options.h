// The watermark viewer's options, made from the screen-watermark policy. The
// viewer reads them only from five environment variables.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cfg/v1/screen_watermark.pb.h"
#include "qv/agent/helper/net.h"
#include "qv/clock.h"
#include "qv/error.h"

namespace qv::agent::watermark {

// Longest watermark text handed to the viewer; a longer one is cut (at a
// character boundary) and the cut is logged.
inline constexpr size_t kMaxTextBytes = 4096;

struct LUMENOOpts {
  std::string WatermarkTextValue;     // WATERMARK_TEXT_VALUE
  std::string WatermarkTextSize;      // WATERMARK_TEXT_SIZE
  std::string WatermarkTextAlpha;     // WATERMARK_TEXT_ALPHA
  std::string WatermarkTextRotation;  // WATERMARK_TEXT_ROTATION
  std::string WatermarkTextDensity;   // WATERMARK_TEXT_DENSITY

  // "invalid LUMENOOpts" when there is no text.
  Error Validate() const;
  // "NAME=value" for each non-empty option, in the order above.
  std::vector<std::string> Envs() const;
  bool operator==(const LUMENOOpts&) const = default;
};

struct ParseEnv {
  Clock* clock = nullptr;  // today's date; the real clock when null
  std::function<std::vector<helper::InterfaceAddress>()> addresses;  // GetInterfaceAddresses when null
};

// The options of a policy (null: every option empty). Control bytes and NUL
// are taken out of the policy's texts.
LUMENOOpts ParseLUMENOOpts(const quorvane::ostralune::cfg::v1::ScreenWatermarkCfg* cfg, const ParseEnv& env = {});

}  // namespace qv::agent::watermark
