// Shell lines of the tunnel configuration: the macOS tools from the tool
// root, quoted, and scutil fed a script on its standard input.
#pragma once

#include <string>

#include "qv/helper/exec.h"

namespace qv::vpn {

std::string RouteTool();   // quoted <tool root>/sbin/route
std::string ScutilTool();  // quoted <tool root>/usr/sbin/scutil

// "/bin/bash -c line"; standard output less one trailing line feed.
helper::CmdResult Shell(const std::string& line);
// scutil with `script` (one command a line) on its standard input.
helper::CmdResult RunScutil(const std::string& script);

}  // namespace qv::vpn
