/*
 * Builds one settings object on the first GetArchiveSettings call; later calls return the same
 * object by reference, so a change made through it reaches every later reader.
 */
#include "archive/archive_settings.h"

#include <cstdlib>

#include "qv/env.h"

namespace scrivel {
namespace {

// Without a number from EnvNumber, value keeps its default.
void ReadLimit(const char* name, uint64_t& value) { value = qv::EnvNumber(name).value_or(value); }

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
