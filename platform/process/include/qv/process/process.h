// Running a child program: the one spawner of every program and test here.
// The child reads nothing unless asked (standard input is /dev/null), starts
// with no blocked signals and TERM, INT and PIPE at their defaults (callers
// block TERM and INT for their run loops), and inherits no descriptor past
// standard error but those it is given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/error.h"
#include "qv/safe_open.h"

namespace qv::process {

// The most bytes Run keeps of one captured stream unless a command says
// otherwise: tool output is a few lines, and a tool that floods must not
// grow the caller without end.
inline constexpr size_t kDefaultMaxOutput = 4u << 20;

enum class Output {
  kDiscard,  // to /dev/null
  kCapture,  // Run: read into the outcome; Start: a pipe the Child holds
  kToOut,    // standard error only: wherever standard output goes
  kInherit,  // the caller's own (a test's helper that logs to the test's output)
  kDescriptor,  // a copy of the caller's outFd or errFd (a file it opened)
};

enum class Input {
  kNull,  // /dev/null
  kPipe,  // Start only: a pipe the Child holds the writing end of
  kData,  // Run only: the command's inData, then end of file (a secret that
          // must not show on the command line goes this way)
};

struct Command {
  // An absolute or relative path; a bare name is looked up on PATH.
  std::string program;
  std::vector<std::string> args;  // after the program itself (argv[0])
  // "NAME=value" entries; the caller's environment when absent.
  std::optional<std::vector<std::string>> env;
  Input in = Input::kNull;
  Output out = Output::kCapture;
  Output err = Output::kDiscard;
  int outFd = -1, errFd = -1;  // for Output::kDescriptor
  // Start only: the child leads a process group of its own, so that a signal
  // reaches whatever it starts in turn (a shell's commands).
  bool ownGroup = false;
  // Run only: the text standard input reads with Input::kData.
  std::string inData;
  // Run only: how long the child may run; zero is no limit. A child with a
  // limit leads a group of its own, and the whole group is killed and reaped
  // once the limit has passed, even when the child has closed its streams.
  std::chrono::milliseconds timeout{0};
  // Run only: cancelling this scope ends the child (and its group) at once;
  // Run then fails with "<program>: cancelled". A child that can be cancelled
  // leads a group of its own, as one with a time limit does.
  std::optional<Context> cancel;
  // Run only: the most bytes kept of each captured stream; a child that
  // writes more is killed and Run fails with "<program>: output larger than
  // <n> bytes (the command's output limit)". Zero is no limit.
  size_t maxOutput = kDefaultMaxOutput;
};

struct Outcome {
  std::string out;  // standard output, when captured
  std::string err;  // standard error, when captured
  int status = 0;   // wait status; ExitError reads it
  // The time limit ended the child (its status then says "signal: killed").
  bool timedOut = false;
};

// Starts the program and waits for it on the calling thread (up to the
// command's time limit, when it has one), feeding its input and reading its output streams while it runs so that it never stalls on a full
// pipe. The error is the failure to start or reap the child, as Go words it:
// "fork/exec <program>: <errno text>", "exec: \"<name>\": executable file not
// found in $PATH", "pipe: ...", "wait: ..." (code: the errno), or the
// cancellation or output limit of the command (the child then killed and
// reaped). How the child ended is in the outcome's status.
Result<Outcome> Run(const Command& command);

// One descriptor, closed when it goes.
using Fd = ::qv::UniqueFd;

// A child left running, with the parent's ends of the pipes the command asked
// for. A Child that goes while its process still runs kills it (its group,
// when it leads one) and reaps it, so nothing is left behind; Release hands
// the pid to a caller that reaps it itself.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t Pid() const { return pid_; }
  // The parent's ends of the child's streams: -1 unless piped.
  int In() const { return in_.Get(); }
  int Out() const { return out_.Get(); }
  int Err() const { return err_.Get(); }
  Fd& InFd() { return in_; }
  Fd& OutFd() { return out_; }

  // Sends sig to the child, or to its whole group when it leads one.
  Error Signal(int sig) const;
  // Waits for the child to end and reaps it; its wait status.
  Result<int> Wait();
  // Sends sig (nothing when 0), gives the child up to grace to end, then
  // kills it (and its group) and reaps it; its wait status.
  int Stop(int sig, std::chrono::milliseconds grace);
  // Leaves the child running and unreaped; its pid.
  pid_t Release();

 private:
  friend Result<Child> Start(const Command& command, const std::vector<int>& fds);
  pid_t pid_ = -1;
  bool group_ = false;
  Fd in_, out_, err_;
};

// Starts the program without waiting for it. Its streams are as the command
// says (a captured stream nobody reads stalls the child once the pipe fills),
// and the child gets fds[i] as descriptor 3 + i; the caller keeps its own
// copies. A started child also starts with every catchable signal at its
// default, not only TERM, INT and PIPE. Errors as Run words them, and
// "dup: ..." for a descriptor it cannot copy.
Result<Child> Start(const Command& command, const std::vector<int>& fds = {});

// How a child ended, as Go's exec package says it: ok for exit status 0;
// "exit status N" (code N); "signal: killed" (code 128 + signal number).
Error ExitError(int status);

}  // namespace qv::process
