// Starting a program with chosen descriptors and nothing else inherited.
// A thin front on the shared spawner (qv/process/process.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::process {

// Starts `path` with `args` (argv[0] is the path) and returns its pid. The
// child gets fds[i] as descriptor 3 + i, standard input, output and error on
// /dev/null, no other descriptor of this process, the default signal mask and
// dispositions, and this process's environment and working directory. The
// caller keeps its own fds and must reap the child.
Result<pid_t> SpawnWithDescriptors(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<int>& fds);

}  // namespace qv::process
