// Runs of the tools the Wi-Fi client uses: no shell, a time limit, secrets
// only on standard input.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::wifi {

struct ToolRun {
  std::string out;  // standard output less one trailing "\n"
  Error err;        // could not start, timed out, or a non-zero exit
};

// `program` as qv::process::ResolveProgram resolves it; `secret` goes to
// standard input (nothing is read when empty and not asked for).
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                const std::string* secret = nullptr);

}  // namespace qv::wifi
