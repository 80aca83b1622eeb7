// Time-limited command runs of the baseline: the shared runners' forms
// (standard output less one trailing line end, and the run's error), each
// ended with its whole process group when the limit passes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::security::run {

struct Outcome {
  std::string output;
  Error error;  // start failure, "exit status N", or the time limit
  bool ok() const { return error.ok(); }
};

using Limit = std::chrono::milliseconds;

// "/bin/bash" "-c" line.
Outcome Shell(const std::string& line, Limit limit);
// The program (a macOS tool path runs from the tool root) with arguments.
Outcome Cmd(const std::string& program, const std::vector<std::string>& args, Limit limit);
// "/usr/bin/su" "-" user "-c" line.
Outcome ShellAsUser(const std::string& user, const std::string& line, Limit limit);
// "/usr/bin/sudo" "-u" user program args.
Outcome CmdAsUser(const std::string& user, const std::string& program, const std::vector<std::string>& args,
                  Limit limit);

}  // namespace qv::security::run
