#include "archive/archive_settings.h"

#include <cstdlib>

namespace scrivel {
namespace {

void ReadLimit(const char* name, uint64_t& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (*end == '\0' && parsed > 0) value = parsed;
}

ArchiveSettings FromEnvironment() {
  ArchiveSettings s;
  if (const char* path = std::getenv("SCRIVEL_7Z_PLUGIN"); path != nullptr && *path != '\0') s.plugin_path = path;
  ReadLimit("SCRIVEL_ARCHIVE_MEMBER_LIMIT", s.member_limit);
  ReadLimit("SCRIVEL_ARCHIVE_LIMIT", s.archive_limit);
  return s;
}

}  // namespace

ArchiveSettings& GetArchiveSettings() {
  static ArchiveSettings settings = FromEnvironment();
  return settings;
}

}  // namespace scrivel
