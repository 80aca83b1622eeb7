// The child-process cache file: which children the manager held, so that a
// restarted service can end agents the previous run left behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::process {

struct processCache {
  int Type = 0;
  int64_t Pid = 0;
  std::string Name;
  std::string CommandLine;
};

std::string EncodeCache(const std::vector<processCache>& list);
Result<std::vector<processCache>> DecodeCache(std::string_view text);

// The base name of the running executable of `pid`; an error when there is
// no such process or its executable cannot be read.
Result<std::string> ExecutableName(pid_t pid);

}  // namespace qv::process
