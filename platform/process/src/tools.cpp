/*
 * Points macOS tools at the tool root by three routes: a program path, a quoted word in a shell
 * line, and PATH for bare names.
 */
#include "qv/process/tools.h"

#include "qv/paths.h"

extern char** environ;

namespace qv::process {
namespace {

// The trailing slashes keep /binary/x from matching /bin/.
constexpr std::string_view kMacToolDirs[] = {"/usr/bin/", "/usr/sbin/", "/bin/",    "/sbin/",
                                             "/usr/libexec/", "/System/", "/Library/"};
constexpr std::string_view kSameOnBoth[] = {"/bin/bash", "/bin/sh"};

}  // namespace

std::string ResolveProgram(std::string_view program) {
  // Tested before the folders, since /bin/sh also starts with /bin/.
  for (auto same : kSameOnBoth)
    if (program == same) return std::string(program);
  for (auto dir : kMacToolDirs)
    if (program.starts_with(dir)) return ToolPath(program);
  return std::string(program);
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing escapes a quote inside single quotes, so the word closes, adds \' and reopens: it's
    // becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string ToolCommand(std::string_view macos_path) { return ShellQuote(ToolPath(macos_path)); }

std::vector<std::string> ToolEnvironment() {
  std::vector<std::string> env;
  std::string root = ToolRoot();
  bool tools_apart = root != "/" && !root.empty();
  for (char** e = environ; e && *e; e++) {
    std::string kv = *e;
    // Without a PATH entry none is added; otherwise the old folders follow as a fallback.
    if (tools_apart && kv.starts_with("PATH=")) {
      std::string dirs;
      for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) dirs += JoinRoot(root, d) + ":";
      kv = "PATH=" + dirs + kv.substr(5);
    }
    env.push_back(std::move(kv));
  }
  return env;
}

}  // namespace qv::process
