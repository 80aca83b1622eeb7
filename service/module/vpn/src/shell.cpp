#include "shell.h"

namespace qv::vpn {

std::string RouteTool() { return helper::ToolCommand("/sbin/route"); }
std::string ScutilTool() { return helper::ToolCommand("/usr/sbin/scutil"); }

helper::CmdResult Shell(const std::string& line) { return helper::ExecShell(line); }

helper::CmdResult RunScutil(const std::string& script) {
  return helper::ExecShell("printf '%s\\n' " + helper::ShellQuote(script) + " | " + ScutilTool());
}

}  // namespace qv::vpn
