// Running programs and shell lines, optionally as another user. Each runner
// waits for the program on the calling thread (no time limit), passes on the
// service's environment and working directory, reads nothing from standard
// input, discards standard error, and returns standard output less one
// trailing "\n" together with the run's error ("exit status 1", ...); the
// output is returned in both cases.
//
// A program given by the absolute path of a macOS system tool (/usr/bin,
// /usr/sbin, /bin, /sbin, /usr/libexec, /System, /Library) runs from the tool
// root (qv::ToolPath), so a Debian tool of the same name never runs in its
// place; only /bin/bash and /bin/sh, the same shells on both systems, run as
// they are. Shell lines are not rewritten: name macOS tools in them with
// ToolCommand. Off macOS the tool root's bin and sbin folders also come first
// on the child's PATH, so a tool named bare runs from there when present.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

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

// The path a program runs from (see above).
std::string ResolveProgram(std::string_view program);
// A text quoted for a bash line, so that it stays one word, unexpanded.
std::string ShellQuote(std::string_view s);
// A macOS tool for a shell line: the quoted tool-root path of `macos_path`.
std::string ToolCommand(std::string_view macos_path);

}  // namespace qv::helper
