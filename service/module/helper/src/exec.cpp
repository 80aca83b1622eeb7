#include "qv/helper/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "qv/helper/base.h"
#include "qv/paths.h"

extern char** environ;

namespace qv::helper {
namespace {

constexpr std::string_view kMacToolDirs[] = {"/usr/bin/", "/usr/sbin/", "/bin/",    "/sbin/",
                                             "/usr/libexec/", "/System/", "/Library/"};
constexpr std::string_view kSameOnBoth[] = {"/bin/bash", "/bin/sh"};

Error WaitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Error("exit status " + std::to_string(code), code);
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name, 128 + WTERMSIG(status));
  }
  return Error("exit status unknown");
}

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
  CmdResult res;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    res.error = Error("pipe: " + ErrnoText(errno), errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnv();
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  // The service blocks TERM and INT in every thread for its run loop; a
  // child must not inherit that mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  bool bare = program.find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = bare ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    res.error = bare && rc == ENOENT
                    ? Error("exec: \"" + program + "\": executable file not found in $PATH", rc)
                    : Error("fork/exec " + program + ": " + ErrnoText(rc), rc);
    return res;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.error = Error("wait: " + ErrnoText(errno), errno);
      break;
    }
  }
  if (res.error.ok()) res.error = WaitError(status);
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
