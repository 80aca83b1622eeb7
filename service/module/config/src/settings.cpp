#include <cstdlib>

#include "qv/config/config.h"
#include "qv/helper/base.h"
#include "qv/helper/file.h"
#include "qv/paths.h"
#include "qv/service/logger.h"

namespace qv::config {
namespace {

constexpr const char* kSettingsFile = "/usr/local/etc/quorvane/service.conf";

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// "name = value" lines; '#' starts a comment line.
std::string FileSetting(const std::string& text, const std::string& name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    if (Trim(line.substr(0, eq)) == name) return Trim(line.substr(eq + 1));
  }
  return "";
}

std::string Pick(const char* env, const std::string& file_text, const char* name, const std::string& fallback,
                 bool (*valid)(const std::string&)) {
  const char* e = std::getenv(env);
  std::string v = e && *e ? e : FileSetting(file_text, name);
  if (v.empty()) return fallback;
  if (!valid(v)) {
    QVLOG("Setting {} is invalid (length {}); using the default", name, v.size());
    return fallback;
  }
  return v;
}

}  // namespace

KeySettings DefaultKeySettings() { return {"QuorVaneDevKey16", "QuorVaneConfigSalt-0123456789abc"}; }

KeySettings LoadKeySettings() {
  KeySettings def = DefaultKeySettings();
  auto text = helper::ReadFile(SystemPath(kSettingsFile));
  std::string file = text.ok() ? *text : "";
  return {Pick("QUORVANE_DEVICE_KEY_FILE_KEY", file, "device_key_file_key", def.device_key_file_key,
               [](const std::string& v) { return v.size() == 16 || v.size() == 24 || v.size() == 32; }),
          Pick("QUORVANE_CONFIG_SALT", file, "config_salt", def.salt,
               [](const std::string& v) { return !v.empty(); })};
}

Paths DefaultPaths() { return {helper::GetCurrentPath(), SystemPath("/usr/local/etc/quorvane/udid")}; }

}  // namespace qv::config
