#include "qv/sysprofiler/sysprofiler.h"

#include "qv/paths.h"
#include "qv/process/process.h"

namespace qv::sysprofiler {
namespace {

constexpr std::string_view kTool = "/usr/sbin/system_profiler";

// The n-th (from 1) word of a line split at runs of blanks and tabs, as awk
// splits it; empty when the line has fewer words.
std::string_view Word(std::string_view line, int n) {
  constexpr std::string_view kBlanks = " \t";
  size_t pos = 0;
  for (int i = 1;; ++i) {
    pos = line.find_first_not_of(kBlanks, pos);
    if (pos == std::string_view::npos) return {};
    size_t end = line.find_first_of(kBlanks, pos);
    if (i == n) return line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) return {};
    pos = end;
  }
}

}  // namespace

Result<std::string> HardwareOverview() {
  const std::string tool = ToolPath(kTool);
  process::Command command;
  command.program = tool;
  command.args = {"SPHardwareDataType"};
  command.timeout = std::chrono::seconds(30);  // a hung profiler must not stall its caller
  auto run = process::Run(command);
  if (!run.ok()) return run.error();
  if (Error exit = process::ExitError(run->status); !exit.ok()) return exit.Wrap(tool);
  return std::move(run->out);
}

std::string HardwareUUID(std::string_view overview) {
  std::string out;
  while (!overview.empty()) {
    size_t nl = overview.find('\n');
    std::string_view line = overview.substr(0, nl);
    if (line.find("UUID") != std::string_view::npos) {
      out += Word(line, 3);
      out += '\n';
    }
    if (nl == std::string_view::npos) break;
    overview.remove_prefix(nl + 1);
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace qv::sysprofiler
