// Runs an install tool as the service's own user, without a shell, with its
// two output streams kept apart, ended (its whole process group killed and
// reaped) when the time limit passes, the context is cancelled or a stream
// outgrows the output limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/error.h"
#include "qv/process/process.h"

namespace qv::appmng {

struct ToolRun {
  std::string out, err;
  // Start failure, "exit status N", "signal: killed", the cancellation, or
  // "<program>: output larger than N bytes (the command's output limit)"
  // (nothing of the output is kept then).
  Error error;
  bool timedOut = false;
};

// `program` resolves through the tool root (qv/process/tools.h); `max_output`
// is the most bytes kept of each stream (zero: no limit).
ToolRun RunTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit, size_t max_output = process::kDefaultMaxOutput);

// The flat-package install: "/usr/sbin/installer -pkg <path> -target /",
// started through "/usr/bin/arch -arm64" on Apple silicon (a processor text
// holding "apple" in any case).
ToolRun InstallEXAR(const Context& ctx, const std::string& package, const std::string& soc,
                    std::chrono::milliseconds limit, size_t max_output = process::kDefaultMaxOutput);

}  // namespace qv::appmng
