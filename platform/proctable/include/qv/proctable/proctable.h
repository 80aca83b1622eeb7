// The process table, read from /proc: what the platform's list of running
// applications is made of.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::proctable {

struct Process {
  long pid = 0;
  std::string executable;  // the executable's path, without " (deleted)"
  std::string command;     // the command name (at most 15 bytes)
  long long start_time = -1;  // seconds since the epoch; -1 when unknown
  uid_t uid = static_cast<uid_t>(-1);  // the owner of its /proc entry; -1 when unknown
};

// Every process that has an executable (kernel threads have none), in
// ascending process-id order. A process that ends meanwhile is left out.
std::vector<Process> Running();
// The same from a process file system mounted at `proc_root`; an error when
// its folder cannot be read (no table at all, as opposed to an empty one).
Result<std::vector<Process>> List(const std::string& proc_root = "/proc");

// The path of this process's own executable; empty when unknown.
std::string SelfExecutable();

}  // namespace qv::proctable
