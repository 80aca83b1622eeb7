// Settings of archive reading, process-wide. Read once from the environment
// (SCRIVEL_7Z_PLUGIN, SCRIVEL_ARCHIVE_MEMBER_LIMIT, SCRIVEL_ARCHIVE_LIMIT, in
// bytes) at first use; tests may change them before reading an archive.
#pragma once

#include <cstdint>
#include <string>

namespace scrivel {

struct ArchiveSettings {
  // Absolute; checked before loading (see IsTrustedPluginPath).
  std::string plugin_path = "/usr/lib/p7zip/7z.so";
  // A member whose bytes would pass this is skipped: zip bombs stop here.
  uint64_t member_limit = uint64_t{256} << 20;
  // Bytes extracted for one archive file, nested archives included.
  uint64_t archive_limit = uint64_t{1} << 30;
};

ArchiveSettings& GetArchiveSettings();

}  // namespace scrivel
