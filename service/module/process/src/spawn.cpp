#include "qv/process/spawn.h"

#include "qv/process/process.h"

namespace qv::process {

Result<pid_t> SpawnWithDescriptors(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<int>& fds) {
  Command command;
  command.program = path;
  command.args = args;
  command.out = Output::kDiscard;
  auto child = Start(command, fds);
  if (!child.ok()) return child.error();
  return child->Release();  // the caller reaps it
}

}  // namespace qv::process
