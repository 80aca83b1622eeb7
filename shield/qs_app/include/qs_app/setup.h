// Start-up of quorvane-shield: log file, loggers, pid-file lock, document
// library, parent watch, then the gRPC server for the rest of the process.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

namespace qs_app {

inline constexpr const char* kVersion = "2.0.10_5023975_2022-09-07";

struct AppCfg {
  std::string pidfile;
  std::string sock;
  std::string log_file;
  std::string log_level;
  bool subproc_mode = false;
};

// Never returns while the service runs; the process's exit code otherwise.
int CommandStart(const AppCfg& cfg);
void CommandVersion();

// Opens (0600, no symbolic link), locks and writes the pid file; ends the
// process with 1 when it cannot. The descriptor stays open for the process's
// life, so the lock does too. With take_over_orphan, a lock held by this
// program's instance that an earlier agent left behind is taken over (that
// instance is killed).
void PidfileHandler(const std::string& path, bool take_over_orphan = false);

// The kernel sends this signal when the parent ends (subprocess mode).
inline constexpr int kParentDeathSignal = SIGUSR2;

// Asks the kernel for kParentDeathSignal when the parent ends, and installs
// its handler, which wakes ParentPidHandler. Call once, early.
void WatchParentDeath();

// Returns when the parent is gone: at once on kParentDeathSignal, else at
// the next period's check when its id became 1 or changed (an orphan may be
// handed to a subreaper rather than to pid 1).
void ParentPidHandler(std::chrono::seconds period);

}  // namespace qs_app
