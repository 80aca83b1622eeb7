// The zip archive of log files that feedback uploads carry.
#pragma once

#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::helper {

// Writes `items` (files or folders) into a new zip archive at `dest`, which
// must not exist yet. A file is stored as "/<name>", a folder's files as
// "/<folder>/<name>" and so on down (folders get no entries of their own),
// deflated, with their modification times and permissions. The first error
// stops the work; the archive then holds the entries written so far.
Error Compress(const std::vector<std::string>& items, const std::string& dest);

}  // namespace qv::helper
