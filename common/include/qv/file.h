// Crash-safe file replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv {

// Whether the folder is synced after the rename, so that the new name
// itself, not only the data, survives a power cut.
enum class SyncFolder { kNo, kYes };

// Replaces `path` with `data` so that a crash leaves either the old or the
// new content: a fresh file beside it (a unique hidden name, created
// exclusively, so nothing planted there is followed) is written, given
// `mode` whatever the umask, flushed to disk and renamed over the path. Whatever stood at the path
// (a symlink, a file of another owner or mode) is replaced, never written
// through; the new file belongs to the caller. On failure nothing is left
// beside the path. Errors read "<op> <file>: <errno text>" with errno as the
// code.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, SyncFolder sync = SyncFolder::kYes);

// The first `limit` bytes of a file (all of a shorter one); empty when it
// cannot be opened. For reading outside files with a bound on memory.
std::string ReadFilePrefix(const std::string& path, size_t limit);

}  // namespace qv
