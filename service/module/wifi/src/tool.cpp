#include "tool.h"

#include "qv/process/process.h"
#include "qv/process/tools.h"

namespace qv::wifi {

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                const std::string* secret) {
  process::Command c;
  c.program = process::ResolveProgram(program);
  c.args = args;
  c.env = process::ToolEnvironment();
  c.timeout = timeout;
  if (secret) {
    c.in = process::Input::kData;
    c.inData = *secret;
  }
  auto run = process::Run(c);
  if (!run.ok()) return {"", run.error()};
  ToolRun r{std::move(run->out), run->timedOut ? Error(program + " timed out") : process::ExitError(run->status)};
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

}  // namespace qv::wifi
