// Pid files of processes the agent runs (the watermark viewer).
#pragma once

#include <string>
#include <sys/types.h>

#include "qv/error.h"

namespace qv::agent::pidfile {

const Error& ErrProcessRunning();  // "process is running"
const Error& ErrFileStale();       // "pidfile exists but process is not running"
const Error& ErrFileInvalid();     // "pidfile has invalid contents"

Result<pid_t> PidFromFile(const std::string& path);
bool PidIsRunning(pid_t pid);
// Writes pid unless the file names a live process (or a stale one and
// overwrite is false); a file with invalid contents is never overwritten.
Error WriteControl(const std::string& path, pid_t pid, bool overwrite);

}  // namespace qv::agent::pidfile
