// The zip archive of log files that feedback uploads carry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::helper {

struct CompressItem {
  std::string path;  // a file or a folder
  // Whose rights every open of the item runs with (the folder's own, each
  // folder below it, each file): nothing the account could not read goes in,
  // and no component of the path may be a link. None: the service's own (its
  // log folders), where only the last component must not be a link.
  std::optional<uid_t> account = std::nullopt;
};

// Bounds of one archive; the defaults are the service's.
struct CompressLimits {
  size_t max_entries = 1000;          // files in the archive
  uint64_t max_bytes = uint64_t{128} << 20;  // file bytes read into it
  size_t max_depth = 16;              // folder levels below an item
  size_t max_listed = 10000;          // entries of one folder; a longer folder is left out
};

// What went in, and what was left out with why (for the log).
struct CompressReport {
  size_t entries = 0;
  uint64_t bytes = 0;
  std::vector<std::string> skipped;  // "<path>: <why>"
};

// Writes the items into a new zip archive at `dest`, which must not exist
// yet. A file is stored as "/<name>", a folder's files as "/<folder>/<name>"
// and so on down (folders get no entries of their own), deflated, with their
// modification times and permissions.
//
// Folders are walked by descriptor and nothing is followed: a link, FIFO,
// socket or device, an entry the account may not open, a folder too deep
// and whatever passes the limits is left out and named in the report; so is
// an item that cannot be opened at all. No file is read past the size it had
// when opened. An archive with no entry is still a valid (empty) archive.
// The error is only for the archive itself: it cannot be made or written.
Result<CompressReport> Compress(const std::vector<CompressItem>& items, const std::string& dest,
                                const CompressLimits& limits = {});

}  // namespace qv::helper
