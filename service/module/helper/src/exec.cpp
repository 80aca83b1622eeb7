#include "qv/helper/exec.h"

#include "qv/helper/base.h"
#include "qv/paths.h"
#include "qv/process/process.h"

extern char** environ;

namespace qv::helper {
namespace {

constexpr std::string_view kMacToolDirs[] = {"/usr/bin/", "/usr/sbin/", "/bin/",    "/sbin/",
                                             "/usr/libexec/", "/System/", "/Library/"};
constexpr std::string_view kSameOnBoth[] = {"/bin/bash", "/bin/sh"};

// The service's environment; off macOS the tool root's folders come first on
// PATH, so a macOS tool named bare in a shell line runs from the tool root
// when it is there.
std::vector<std::string> ChildEnv() {
  std::vector<std::string> env;
  std::string root = ToolRoot();
  bool tools_apart = root != "/" && !root.empty();
  for (char** e = environ; e && *e; e++) {
    std::string kv = *e;
    if (tools_apart && kv.starts_with("PATH=")) {
      std::string dirs;
      for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) dirs += JoinRoot(root, d) + ":";
      kv = "PATH=" + dirs + kv.substr(5);
    }
    env.push_back(std::move(kv));
  }
  return env;
}

// The shared runner behind the four operations.
CmdResult Run(const std::string& program, const std::vector<std::string>& args) {
  process::Command command;
  command.program = program;
  command.args = args;
  command.env = ChildEnv();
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

std::string ResolveProgram(std::string_view program) {
  for (auto same : kSameOnBoth)
    if (program == same) return std::string(program);
  for (auto dir : kMacToolDirs)
    if (program.starts_with(dir)) return ToolPath(program);
  return std::string(program);
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string ToolCommand(std::string_view macos_path) { return ShellQuote(ToolPath(macos_path)); }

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
