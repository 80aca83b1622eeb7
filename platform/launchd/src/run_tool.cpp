#include "qv/launchd/launchd.h"
#include "qv/process/process.h"

namespace qv::launchd {

// Standard output is read and dropped; anything on standard error is a
// failure, whatever the exit status.
Error RunTool(const std::string& name, const std::string& path, const std::vector<std::string>& args) {
  const std::string prefix = "\"" + name + "\" failed";
  process::Command command;
  command.program = path;
  command.args = args;
  command.err = process::Output::kCapture;
  auto run = process::Run(command);
  if (!run.ok()) return run.error().Wrap(prefix);
  if (!run->err.empty()) return Error(prefix + " with stderr: " + run->err);
  if (Error exit = process::ExitError(run->status); !exit.ok()) return exit.Wrap(prefix);
  return {};
}

}  // namespace qv::launchd
