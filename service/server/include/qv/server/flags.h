// The service's command line, parsed the way Go's flag package does it:
// "-name", "--name", "-name=value", "-name value" for texts; parsing stops at
// the first non-flag argument or "--".
#pragma once

#include <string>
#include <vector>

namespace qv::server {

struct Flags {
  bool getVersion = false;
  bool getBuild = false;
  std::string svcFlag;
};

struct FlagParse {
  Flags flags;
  // 0: go on. 2: the complaint and usage in `message` go to standard error
  // and the process ends with that status.
  int exit_status = 0;
  std::string message;
};

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args);

// "Usage of <program>:" and each flag with its help text.
std::string Usage(const std::string& program);

}  // namespace qv::server
