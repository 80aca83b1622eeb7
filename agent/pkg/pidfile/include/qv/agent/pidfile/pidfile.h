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
// overwrite is false). A file whose contents do not parse names no process:
// it counts as stale.
Error WriteControl(const std::string& path, pid_t pid, bool overwrite);
// Replaces the file with "<pid>\n", mode 0644, in one step: a fresh file
// beside it renamed over it, so a reader never sees half a file and a link in
// its place is replaced, never followed.
Error Write(const std::string& path, pid_t pid);

}  // namespace qv::agent::pidfile
