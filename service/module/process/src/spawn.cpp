#include "qv/process/spawn.h"

#include "qv/process/process.h"

namespace qv::process {

Result<pid_t> SpawnWithDescriptors(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<int>& fds) {
  Command command;
  command.program = path;
  command.args = args;
  return Start(command, fds);
}

}  // namespace qv::process
