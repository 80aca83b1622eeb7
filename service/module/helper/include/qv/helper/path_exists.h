// Whether a path exists, following symbolic links.
#pragma once

#include <string>

#include "qv/error.h"

namespace qv::helper {

// true when the path (or what its link points to) exists; false without an
// error when it does not; any other failure (say, a parent folder that may
// not be searched) gives that error, as "stat <path>: <reason>".
Result<bool> PathExists(const std::string& path);

}  // namespace qv::helper
