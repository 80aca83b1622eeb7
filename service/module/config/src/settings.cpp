#include <cstdlib>

#include "qv/config/config.h"
#include "qv/helper/base.h"
#include "qv/helper/file.h"
#include "qv/paths.h"
#include "qv/service/logger.h"
#include "qv/text.h"

namespace qv::config {
namespace {

constexpr const char* kSettingsFile = "/usr/local/etc/quorvane/service.conf";

// The first "name = value" line of the file; lines it does not know are left
// to other readers of the same file.
std::string FileSetting(const std::string& text, std::string_view name) {
  auto found = ReadKeyValues(text, {name}, UnknownKeys::kIgnore);  // ignoring, it never fails
  return found.ok() && !found->empty() ? found->front().second : "";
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
