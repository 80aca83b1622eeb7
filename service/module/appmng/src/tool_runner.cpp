#include "qv/appmng/tool_runner.h"

#include <cctype>

#include "qv/process/process.h"
#include "qv/process/tools.h"

namespace qv::appmng {

ToolRun RunTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit, size_t max_output) {
  process::Command cmd;
  cmd.program = process::ResolveProgram(program);
  cmd.args = args;
  cmd.env = process::ToolEnvironment();
  cmd.out = process::Output::kCapture;
  cmd.err = process::Output::kCapture;
  cmd.timeout = limit;
  cmd.cancel = ctx;
  cmd.maxOutput = max_output;
  auto done = process::Run(cmd);
  ToolRun run;
  if (!done.ok()) {
    run.error = ctx.Cancelled() ? Error("context canceled") : done.error();
    return run;
  }
  run.out = std::move(done->out);
  run.err = std::move(done->err);
  run.timedOut = done->timedOut;
  if (ctx.Cancelled()) run.error = Error("context canceled");
  else if (run.timedOut) run.error = Error("context deadline exceeded");
  else run.error = process::ExitError(done->status);
  return run;
}

ToolRun InstallEXAR(const Context& ctx, const std::string& package, const std::string& soc,
                    std::chrono::milliseconds limit, size_t max_output) {
  std::string lower = soc;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("apple") != std::string::npos)
    return RunTool(ctx, "/usr/bin/arch", {"-arm64", "/usr/sbin/installer", "-pkg", package, "-target", "/"}, limit,
                   max_output);
  return RunTool(ctx, "/usr/sbin/installer", {"-pkg", package, "-target", "/"}, limit, max_output);
}

}  // namespace qv::appmng
