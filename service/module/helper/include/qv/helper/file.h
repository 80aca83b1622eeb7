// Whole-file reads; crash-safe writes are qv::WriteFileAtomic (qv/file.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv::helper {

// The whole file; errors read like Go's ("open <path>: no such file or
// directory"), with errno as the code.
Result<std::string> ReadFile(const std::string& path);

// Moves an existing file that could not be used out of the way, to
// "<path>.unreadable-<UTC time>", so that nothing written later destroys it.
// Returns the new name, or an error.
Result<std::string> SetAside(const std::string& path);

}  // namespace qv::helper
