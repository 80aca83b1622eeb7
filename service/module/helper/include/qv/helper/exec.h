// Running programs and shell lines, optionally as another user. Each runner
// waits for the program on the calling thread (no time limit), passes on the
// service's environment and working directory, reads nothing from standard
// input, discards standard error, and returns standard output less one
// trailing "\n" together with the run's error ("exit status 1", ...); the
// output is returned in both cases.
//
// Programs resolve as qv/process/tools.h says: a macOS system tool's absolute
// path runs from the tool root, and shell lines name macOS tools with
// ToolCommand. Off macOS the tool root's bin and sbin folders also come first
// on the child's PATH, so a tool named bare runs from there when present.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"
#include "qv/process/tools.h"

namespace qv::helper {

struct CmdResult {
  std::string output;
  Error error;
  bool ok() const { return error.ok(); }
};

// The program with the arguments, no shell.
CmdResult ExecCmd(std::string_view program, const std::vector<std::string>& args);
// "/bin/bash" "-c" line.
CmdResult ExecShell(std::string_view line);
// "/usr/bin/su" "-" user "-c" line: the line runs in the user's login shell.
CmdResult ExecShellWithUser(std::string_view user, std::string_view line);
// "/usr/bin/sudo" "-u" user program args...
CmdResult ExecCmdWithUser(std::string_view user, std::string_view program, const std::vector<std::string>& args);

// The tool-root lookup and shell quoting, under the names the service's
// modules call them by.
using process::ResolveProgram;
using process::ShellQuote;
using process::ToolCommand;

}  // namespace qv::helper
