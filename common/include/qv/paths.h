// One root setting for every absolute path the product uses, and one for the
// macOS tools it runs, so tests and `make run` work in a sandbox folder.
//
//   SystemPath("/usr/local/quorvane/data")  -> <system root>/usr/local/quorvane/data
//   ToolPath("/bin/launchctl")             -> <tool root>/bin/launchctl
//
// The system root comes from QUORVANE_ROOT (default "/"). The tool root comes
// from QUORVANE_TOOL_ROOT; on Linux its default is <system root>/macos, so a
// Debian tool of the same name (/usr/bin/stat, /sbin/route) never runs in
// place of the macOS one.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string SystemRoot();
std::string ToolRoot();
// Overrides for tests and embedders; an empty value restores the default.
void SetSystemRoot(std::string root);
void SetToolRoot(std::string root);

std::string SystemPath(std::string_view absolute);
std::string ToolPath(std::string_view absolute);

// Joins a root and an absolute path without doubling the slash.
std::string JoinRoot(std::string_view root, std::string_view absolute);

}  // namespace qv
