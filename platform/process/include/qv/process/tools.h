// The macOS tools the product runs, wherever it runs. A program given by the
// absolute path of a macOS system tool (/usr/bin, /usr/sbin, /bin, /sbin,
// /usr/libexec, /System, /Library) runs from the tool root (qv::ToolPath),
// so a Debian tool of the same name never runs in its place; only /bin/bash
// and /bin/sh, the same shells on both systems, run as they are. Shell lines
// are not rewritten: name macOS tools in them with ToolCommand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::process {

// The path a program runs from (see above); anything else as given.
std::string ResolveProgram(std::string_view program);
// A text quoted for a bash line, so that it stays one word, unexpanded.
std::string ShellQuote(std::string_view s);
// A macOS tool for a shell line: the quoted tool-root path of `macos_path`.
std::string ToolCommand(std::string_view macos_path);
// The caller's environment for a child that runs tools; when the tool root
// is not "/", its bin and sbin folders come first on PATH, so a tool named
// bare in a shell line runs from the tool root when it is there.
std::vector<std::string> ToolEnvironment();

}  // namespace qv::process
