#include "qv/helper/exec.h"

#include "qv/helper/base.h"
#include "qv/paths.h"
#include "qv/process/process.h"
#include "qv/process/tools.h"

namespace qv::helper {
namespace {

// The shared runner behind the four operations.
CmdResult Run(const std::string& program, const std::vector<std::string>& args) {
  process::Command command;
  command.program = program;
  command.args = args;
  command.env = process::ToolEnvironment();
  auto run = process::Run(command);
  if (!run.ok()) return {"", run.error()};
  CmdResult res{std::move(run->out), process::ExitError(run->status)};
  if (!res.output.empty() && res.output.back() == '\n') res.output.pop_back();
  return res;
}

// A user name that su or sudo would read as an option is refused: the name
// comes from the desktop client.
Error CheckUser(std::string_view user) {
  if (user.empty() || user.front() == '-') return Error("invalid user name " + std::string(user));
  return Error();
}

}  // namespace

CmdResult ExecCmd(std::string_view program, const std::vector<std::string>& args) {
  return Run(ResolveProgram(program), args);
}

CmdResult ExecShell(std::string_view line) { return Run("/bin/bash", {"-c", std::string(line)}); }

CmdResult ExecShellWithUser(std::string_view user, std::string_view line) {
  if (Error err = CheckUser(user); !err.ok()) return {"", err};
  return Run(ResolveProgram("/usr/bin/su"), {"-", std::string(user), "-c", std::string(line)});
}

CmdResult ExecCmdWithUser(std::string_view user, std::string_view program, const std::vector<std::string>& args) {
  if (Error err = CheckUser(user); !err.ok()) return {"", err};
  std::vector<std::string> all = {"-u", std::string(user), ResolveProgram(program)};
  all.insert(all.end(), args.begin(), args.end());
  return Run(ResolveProgram("/usr/bin/sudo"), all);
}

}  // namespace qv::helper
