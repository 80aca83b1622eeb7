// Whole-file reads and crash-safe writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv::helper {

// The whole file; errors read like Go's ("open <path>: no such file or
// directory"), with errno as the code.
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `data` so that a crash leaves either the old or the
// new content: a temporary file beside it is written, given `mode` (whatever
// the umask), flushed to disk and renamed over the path.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Moves an existing file that could not be used out of the way, to
// "<path>.unreadable-<UTC time>", so that nothing written later destroys it.
// Returns the new name, or an error.
Result<std::string> SetAside(const std::string& path);

}  // namespace qv::helper
