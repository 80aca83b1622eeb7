// The service's base directory and the folders placed in it.
#pragma once

#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv::helper {

// The directory of the running executable (from the program's first
// argument, made absolute against the working directory). Every relative
// file of the service lies there. Worked out once; empty when it cannot be
// made absolute.
std::string GetCurrentPath();

// Fixes the base directory before its first use; for tests and embedders
// that run the service's modules from another program.
void SetCurrentPath(std::string dir);

// The folder of the service log: "logs" in the base directory.
std::string LogDir();

}  // namespace qv::helper
