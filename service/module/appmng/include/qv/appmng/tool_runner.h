// Runs an install tool as the service's own user, without a shell, with its
// two output streams kept apart, ended (its whole process group killed and
// reaped) when the time limit passes or the context is cancelled.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/error.h"

namespace qv::appmng {

struct ToolRun {
  std::string out, err;
  Error error;  // start failure, "exit status N", "signal: killed", or the cancellation
  bool timedOut = false;
};

// `program` resolves through the tool root (qv/process/tools.h).
ToolRun RunTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit);

// The flat-package install: "/usr/sbin/installer -pkg <path> -target /",
// started through "/usr/bin/arch -arm64" on Apple silicon (a processor text
// holding "apple" in any case).
ToolRun InstallEXAR(const Context& ctx, const std::string& package, const std::string& soc,
                    std::chrono::milliseconds limit);

}  // namespace qv::appmng
