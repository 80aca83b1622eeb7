// The process table, read from /proc: what the platform's list of running
// applications is made of.
#pragma once

#include <string>
#include <vector>

namespace qv::proctable {

struct Process {
  long pid = 0;
  std::string executable;  // the executable's path, without " (deleted)"
  std::string command;     // the command name (at most 15 bytes)
  long long start_time = -1;  // seconds since the epoch; -1 when unknown
};

// Every process that has an executable (kernel threads have none), in
// ascending process-id order. A process that ends meanwhile is left out.
std::vector<Process> Running();

// The path of this process's own executable; empty when unknown.
std::string SelfExecutable();

}  // namespace qv::proctable
