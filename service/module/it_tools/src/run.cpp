/*
 * Runs a system tool under a time limit and hands back its output together with an error, and
 * checks interface names against a strict character set.
 */
#include "qv/it_tools/run.h"

#include <cctype>

#include "qv/process/process.h"
#include "qv/process/tools.h"

namespace qv::it_tools {

ToolResult RunTool(std::string_view macos_path, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   size_t max_output) {
  process::Command command;
  // Zero leaves the command's own default cap in place.
  if (max_output > 0) command.maxOutput = max_output;
  command.program = process::ResolveProgram(macos_path);
  command.args = args;
  command.env = process::ToolEnvironment();
  command.timeout = limit;
  auto run = process::Run(command);
  if (!run.ok()) return {"", run.error()};
  ToolResult res{std::move(run->out), Error()};
  if (run->timedOut) {
    res.error = Error(std::string(macos_path) + ": time limit of " + std::to_string(limit.count()) + " ms passed");
  } else {
    res.error = process::ExitError(run->status);
  }
  // Just one newline goes: "a\n\n" becomes "a\n".
  if (!res.output.empty() && res.output.back() == '\n') res.output.pop_back();
  return res;
}

bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') return false;
  // unsigned char, since std::isalnum is undefined for negative values, which bytes above 0x7f can
  // be as plain char.
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace qv::it_tools
