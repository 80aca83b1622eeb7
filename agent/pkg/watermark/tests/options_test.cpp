#include <gtest/gtest.h>

#include "qv/agent/watermark/options.h"

namespace w = qv::agent::watermark;
using Cfg = quorvane::ostralune::cfg::v1::ScreenWatermarkCfg;

namespace {

// Noon on 6 September 2026, UTC: the same local date in every time zone within 11 hours.
qv::ManualClock clock6sep{std::chrono::system_clock::from_time_t(1788696000)};

w::ParseEnv Env(std::vector<std::string> addrs = {"10.1.2.3", "192.168.1.9"}) {
  w::ParseEnv env;
  env.clock = &clock6sep;
  env.addresses = [addrs] {
    std::vector<qv::agent::helper::InterfaceAddress> out;
    for (const auto& a : addrs) out.push_back({"eth0", "", a});
    return out;
  };
  return env;
}

}  // namespace

TEST(WatermarkOptions, TextPartsInOrder) {
  Cfg cfg;
  cfg.set_watermark_custom_text("Internal");
  cfg.set_show_user_name("alice");
  cfg.set_show_user_phone("123");
  cfg.set_show_device_date(true);
  cfg.set_show_device_intranet_ip(true);
  EXPECT_EQ(w::ParseLUMENOOpts(&cfg, Env()).WatermarkTextValue, "Internal alice 123 09-06 10.1.2.3");
  cfg.set_show_user_email("a@b.c");
  cfg.set_device_internet_ip("1.2.3.4");
  EXPECT_EQ(w::ParseLUMENOOpts(&cfg, Env({})).WatermarkTextValue, "Internal alice a@b.c 123 09-06 1.2.3.4");
  EXPECT_EQ(w::ParseLUMENOOpts(nullptr, Env()), w::LUMENOOpts{});
  EXPECT_EQ(w::ParseLUMENOOpts(&cfg, Env()).Validate().Text(), "<nil>");
  EXPECT_EQ(w::ParseLUMENOOpts(nullptr).Validate().Text(), "invalid LUMENOOpts");
}

TEST(WatermarkOptions, StyleAndEnvironment) {
  struct Case {
    uint32_t transparency, angle, size;
    Cfg::WatermarkDensity density;
    std::vector<std::string> envs;
  };
  const std::vector<Case> cases = {
      {30, 45, 24, Cfg::DENSITY_HIGH,
       {"WATERMARK_TEXT_VALUE=x", "WATERMARK_TEXT_SIZE=24", "WATERMARK_TEXT_ALPHA=0.30", "WATERMARK_TEXT_ROTATION=315",
        "WATERMARK_TEXT_DENSITY=HIGH"}},
      {0, 0, 0, Cfg::DENSITY_LOW, {"WATERMARK_TEXT_VALUE=x"}},
      {5, 0, 0, Cfg::DENSITY_DEFAULT, {"WATERMARK_TEXT_VALUE=x", "WATERMARK_TEXT_ALPHA=0.05"}},
      // 360 - 400 as an unsigned 32-bit number: 2^32 - 40.
      {100, 400, 0, Cfg::DENSITY_DEFAULT,
       {"WATERMARK_TEXT_VALUE=x", "WATERMARK_TEXT_ALPHA=1.00", "WATERMARK_TEXT_ROTATION=4294967256"}},
  };
  for (const auto& c : cases) {
    Cfg cfg;
    cfg.set_watermark_custom_text("x");
    cfg.set_watermark_transparency(c.transparency);
    cfg.set_watermark_rotation_angle(c.angle);
    cfg.set_watermark_text_font_size(c.size);
    cfg.set_watermark_density(c.density);
    EXPECT_EQ(w::ParseLUMENOOpts(&cfg, Env()).Envs(), c.envs) << c.transparency << " " << c.angle;
  }
}

TEST(WatermarkOptions, HostileTexts) {
  Cfg cfg;
  cfg.set_watermark_custom_text(std::string("a\nb\0c\x1b[31m", 10) + "\x7f" + "d");
  EXPECT_EQ(w::ParseLUMENOOpts(&cfg, Env()).WatermarkTextValue, "abc[31md");

  std::string big;
  while (big.size() < (1u << 20)) big += "\xe4\xb8\xad";  // 3-byte characters
  cfg.set_watermark_custom_text(big);
  auto text = w::ParseLUMENOOpts(&cfg, Env()).WatermarkTextValue;
  EXPECT_LE(text.size(), w::kMaxTextBytes);
  EXPECT_EQ(text.size() % 3, 0u);  // cut between characters
  EXPECT_EQ(text, big.substr(0, text.size()));
}
