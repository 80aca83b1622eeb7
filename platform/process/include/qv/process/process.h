// Running a child program to its end: the one spawner of every program here.
// The child reads nothing (standard input is /dev/null), starts with no
// blocked signals and TERM, INT and PIPE at their defaults (callers block TERM
// and INT for their run loops), and inherits no descriptor past standard
// error. Its output streams are read while it runs, so it never stalls on a
// full pipe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::process {

enum class Output {
  kDiscard,  // to /dev/null
  kCapture,  // read into the outcome
};

struct Command {
  // An absolute or relative path; a bare name is looked up on PATH.
  std::string program;
  std::vector<std::string> args;  // after the program itself (argv[0])
  // "NAME=value" entries; the caller's environment when absent.
  std::optional<std::vector<std::string>> env;
  Output out = Output::kCapture;
  Output err = Output::kDiscard;
};

struct Outcome {
  std::string out;  // standard output, when captured
  std::string err;  // standard error, when captured
  int status = 0;   // wait status; ExitError reads it
};

// Starts the program and waits for it on the calling thread (no time limit).
// The error is the failure to start or reap the child, as Go words it:
// "fork/exec <program>: <errno text>", "exec: \"<name>\": executable file not
// found in $PATH", "pipe: ...", "wait: ..." (code: the errno). How the child
// ended is in the outcome's status.
Result<Outcome> Run(const Command& command);

// Starts the program without waiting for it and returns its pid; the caller
// reaps it. Both output streams go to /dev/null whatever the command says
// (nothing would read them), and the child gets fds[i] as descriptor 3 + i;
// the caller keeps its own copies. A child that outlives the call also starts
// with every catchable signal at its default, not only TERM, INT and PIPE.
// Errors as Run words them, and "dup: ..." for a descriptor it cannot copy.
Result<pid_t> Start(const Command& command, const std::vector<int>& fds = {});

// How a child ended, as Go's exec package says it: ok for exit status 0;
// "exit status N" (code N); "signal: killed" (code 128 + signal number).
Error ExitError(int status);

}  // namespace qv::process
