#include "qv/agent/watermark/options.h"

#include <ctime>

#include "qv/agent/log/logger.h"

namespace qv::agent::watermark {

namespace {

using Cfg = quorvane::ostralune::cfg::v1::ScreenWatermarkCfg;

// Policy text without NUL and control bytes: it becomes an environment value.
std::string Clean(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  }
  return out;
}

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string MonthDay(Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%m-%d", &tm);
  return buf;
}

}  // namespace

Error LUMENOOpts::Validate() const {
  if (WatermarkTextValue.empty()) return Error("invalid LUMENOOpts");
  return {};
}

std::vector<std::string> LUMENOOpts::Envs() const {
  std::vector<std::string> out;
  const std::pair<const char*, const std::string*> vars[] = {
      {"WATERMARK_TEXT_VALUE", &WatermarkTextValue},       {"WATERMARK_TEXT_SIZE", &WatermarkTextSize},
      {"WATERMARK_TEXT_ALPHA", &WatermarkTextAlpha},       {"WATERMARK_TEXT_ROTATION", &WatermarkTextRotation},
      {"WATERMARK_TEXT_DENSITY", &WatermarkTextDensity}};
  for (const auto& [name, value] : vars) {
    if (!value->empty()) out.push_back(std::string(name) + "=" + *value);
  }
  return out;
}

LUMENOOpts ParseLUMENOOpts(const Cfg* cfg, const ParseEnv& env) {
  LUMENOOpts o;
  if (!cfg) return o;
  std::vector<std::string> parts;
  for (const std::string* s : {&cfg->watermark_custom_text(), &cfg->show_user_name(), &cfg->show_user_email(),
                               &cfg->show_user_phone()}) {
    if (!s->empty()) parts.push_back(Clean(*s));
  }
  if (cfg->show_device_date()) parts.push_back(MonthDay(env.clock ? *env.clock : RealClock()));
  if (!cfg->device_internet_ip().empty()) parts.push_back(Clean(cfg->device_internet_ip()));
  if (cfg->show_device_intranet_ip()) {
    auto addrs = env.addresses ? env.addresses() : helper::GetInterfaceAddresses();
    if (!addrs.empty()) parts.push_back(addrs.front().Address);
  }
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!o.WatermarkTextValue.empty()) o.WatermarkTextValue += ' ';
    o.WatermarkTextValue += p;
  }
  if (o.WatermarkTextValue.size() > kMaxTextBytes) {
    log::WatermarkLogger().Info("watermark text of " + std::to_string(o.WatermarkTextValue.size()) +
                                " bytes cut to " + std::to_string(kMaxTextBytes));
    o.WatermarkTextValue = CutUtf8(o.WatermarkTextValue, kMaxTextBytes);
  }
  if (cfg->watermark_text_font_size() != 0) o.WatermarkTextSize = std::to_string(cfg->watermark_text_font_size());
  if (uint32_t t = cfg->watermark_transparency(); t != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", t / 100.0);
    o.WatermarkTextAlpha = buf;
  }
  if (uint32_t a = cfg->watermark_rotation_angle(); a != 0) o.WatermarkTextRotation = std::to_string(uint32_t(360) - a);
  if (cfg->watermark_density() == Cfg::DENSITY_HIGH) o.WatermarkTextDensity = "HIGH";
  return o;
}

}  // namespace qv::agent::watermark
