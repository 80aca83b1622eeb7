// Running the macOS tools that describe the network, each under a time limit
// so that a hung tool cannot stall a watcher. The arguments go to the
// program as they are: no shell line is ever built from tool output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::it_tools {

// How long one tool run may take unless the caller says otherwise.
inline constexpr std::chrono::milliseconds kToolLimit{10000};

struct ToolResult {
  std::string output;  // standard output less one trailing "\n"
  Error error;         // start failure, non-zero exit, or the time limit
  bool ok() const { return error.ok(); }
};

// The output a registry dump may take (ioreg -l prints megabytes).
inline constexpr size_t kLargeToolOutput = 64u << 20;

// Runs a macOS tool by its macOS path (through the tool root), no shell; an
// output past `max_output` bytes is an error (the process default otherwise).
ToolResult RunTool(std::string_view macos_path, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = kToolLimit, size_t max_output = 0);

// An interface name as the tools print it (en0, utun3, bridge100): letters,
// digits, ".", "_" and "-", not starting with "-", at most 15 bytes. Names
// read from tool output are checked before they reach another tool.
bool ValidInterfaceName(std::string_view name);

}  // namespace qv::it_tools
