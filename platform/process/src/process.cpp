#include "qv/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

extern char** environ;

namespace qv::process {
namespace {

// A pipe for one of the child's streams: the child gets one end, the
// parent keeps the other.
struct Pipe {
  Fd read, write;
};

Error OpenPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return {};
}

// The pipes a command's streams ask for.
struct Streams {
  Pipe in, out, err;
};

Error OpenStreams(const Command& c, bool allowInput, Streams& s) {
  if ((allowInput && c.in == Input::kPipe) || (!allowInput && c.in == Input::kData)) {
    if (Error e = OpenPipe(s.in); !e.ok()) return e;
  }
  if (c.out == Output::kCapture) {
    if (Error e = OpenPipe(s.out); !e.ok()) return e;
  }
  if (c.err == Output::kCapture) {
    if (Error e = OpenPipe(s.err); !e.ok()) return e;
  }
  return {};
}

// The child's ends are the parent's no more once it has started.
void CloseChildEnds(Streams& s) {
  s.in.read.Close();
  s.out.write.Close();
  s.err.write.Close();
}

// What the child is started with; both parts are released in one place.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input, output and error, from the pipes opened for them or
  // /dev/null; standard error after output, so that it can join it.
  void SetStreams(const Command& c, const Streams& s) {
    if (s.in.read.Get() >= 0) {
      Place(s.in.read.Get(), 0);
    } else {
      Null(0);
    }
    SetOutput(1, c.out, s.out, c.outFd);
    if (c.err == Output::kToOut) {
      Place(1, 2);
    } else {
      SetOutput(2, c.err, s.err, c.errFd);
    }
  }
  void Place(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void SetGroup() {
    posix_spawnattr_setpgroup(&attr_, 0);
    flags_ |= POSIX_SPAWN_SETPGROUP;
  }
  // Descriptors the caller forgot to mark close-on-exec stay with it.
  void CloseFrom(int first) { posix_spawn_file_actions_addclosefrom_np(&actions_, first); }
  void ResetSignals(bool every) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    if (every) {
      sigfillset(&defaults);
      sigdelset(&defaults, SIGKILL);
      sigdelset(&defaults, SIGSTOP);
    }
    for (int s : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    flags_ |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() {
    posix_spawnattr_setflags(&attr_, flags_);
    return &attr_;
  }

 private:
  void Null(int target) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  void SetOutput(int target, Output how, const Pipe& pipe, int given) {
    switch (how) {
      case Output::kCapture: Place(pipe.write.Get(), target); break;
      case Output::kDescriptor: Place(given, target); break;
      case Output::kInherit: break;
      default: Null(target);
    }
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  short flags_ = 0;
};

std::vector<char*> Pointers(const std::vector<std::string>& items, const std::string* first) {
  std::vector<char*> out;
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<pid_t> Spawn(const Command& c, SpawnSetup& setup) {
  std::vector<char*> argv = Pointers(c.args, &c.program);
  std::vector<char*> envp = c.env ? Pointers(*c.env, nullptr) : std::vector<char*>();
  char** env = c.env ? envp.data() : environ;
  const bool bare = c.program.find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = bare ? ::posix_spawnp(&pid, c.program.c_str(), setup.Actions(), setup.Attr(), argv.data(), env)
                : ::posix_spawn(&pid, c.program.c_str(), setup.Actions(), setup.Attr(), argv.data(), env);
  if (rc == 0) return pid;
  if (bare && rc == ENOENT) return Error("exec: \"" + c.program + "\": executable file not found in $PATH", rc);
  return Error("fork/exec " + c.program + ": " + ErrnoText(rc), rc);
}

// A write to a pipe whose reader has gone fails with EPIPE instead of raising
// SIGPIPE in a caller that never asked to ignore it: the signal is blocked on
// this thread for the write, and one it raised is taken off again.
ssize_t WriteQuietly(int fd, const char* data, size_t size) {
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigemptyset(&pending);
  (void)pthread_sigmask(SIG_BLOCK, &pipe, &old);
  (void)sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !wasPending) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// How a drained run ended.
enum class Drained { kDone, kTimedOut, kCancelled, kTooLarge };

// Writes the command's input while reading every captured stream to its end
// and, with a time limit or a cancellation scope, watches the child through a
// pidfd so that a child that keeps running after closing its streams is
// still caught. Stops early when the limit passes, the scope is cancelled or
// a stream outgrows the output limit.
class Drainer {
 public:
  using SteadyClock = std::chrono::steady_clock;

  Drainer(Streams& s, const Command& c, Outcome& into, pid_t pid)
      : input_(c.inData), maxOutput_(c.maxOutput), cancel_(c.cancel) {
    if (c.out == Output::kCapture) open_.push_back({&s.out.read, &into.out});
    if (c.err == Output::kCapture) open_.push_back({&s.err.read, &into.err});
    if (s.in.write.Get() >= 0) {
      in_ = &s.in.write;
      (void)::fcntl(in_->Get(), F_SETFL, O_NONBLOCK);  // a child that never reads must not block us
      if (input_.empty()) in_->Close();
    }
    if (c.timeout.count() > 0) deadline_ = SteadyClock::now() + c.timeout;
    if (deadline_ || cancel_) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) pidfd_ = Fd(fd);
    }
  }

  Drained Run() {
    for (;;) {
      if (tooLarge_) return Drained::kTooLarge;
      if (cancel_ && cancel_->Cancelled()) return Drained::kCancelled;
      const bool writing = in_ && in_->Get() >= 0;
      const bool watching = (deadline_ || cancel_) && pidfd_.Get() >= 0 && !exited_;
      if (open_.empty() && !writing && !watching) return Drained::kDone;
      std::vector<pollfd> fds;
      for (const auto& s : open_) fds.push_back({s.fd->Get(), POLLIN, 0});
      if (writing) fds.push_back({in_->Get(), POLLOUT, 0});
      if (watching) fds.push_back({pidfd_.Get(), POLLIN, 0});
      if (cancel_) fds.push_back({cancel_->WakeFd(), POLLIN, 0});
      int wait = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
        if (left.count() <= 0) return Drained::kTimedOut;
        wait = static_cast<int>(left.count());
      }
      int n = ::poll(fds.data(), fds.size(), wait);
      if (n < 0 && errno != EINTR) return Drained::kDone;  // nothing left to watch with
      if (n <= 0) continue;
      size_t at = open_.size();
      if (writing && fds[at++].revents != 0) Feed();
      if (watching && fds[at].revents != 0) exited_ = true;
      ReadReady(fds);
    }
  }

 private:
  struct Source {
    Fd* fd;
    std::string* text;
  };

  void Feed() {
    ssize_t n = WriteQuietly(in_->Get(), input_.data() + written_, input_.size() - written_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) written_ += static_cast<size_t>(n);
    if (n < 0 || written_ == input_.size()) in_->Close();  // a child that stopped reading gets no more
  }

  void ReadReady(const std::vector<pollfd>& fds) {
    char buf[65536];
    for (size_t i = open_.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (maxOutput_ > 0 && open_[i].text->size() + static_cast<size_t>(n) > maxOutput_) {
          tooLarge_ = true;
          return;
        }
        open_[i].text->append(buf, static_cast<size_t>(n));
        continue;
      }
      open_[i].fd->Close();
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  std::vector<Source> open_;
  Fd* in_ = nullptr;
  const std::string& input_;
  const size_t maxOutput_;
  const std::optional<Context>& cancel_;
  bool tooLarge_ = false;
  size_t written_ = 0;
  std::optional<SteadyClock::time_point> deadline_;
  Fd pidfd_;
  bool exited_ = false;
};

}  // namespace

Result<Outcome> Run(const Command& command) {
  Streams streams;
  if (Error e = OpenStreams(command, false, streams); !e.ok()) return e;
  SpawnSetup setup;
  setup.SetStreams(command, streams);
  setup.CloseFrom(3);
  setup.ResetSignals(false);
  // A child that may be ended early leads a group, so that what it starts
  // ends with it.
  const bool endable = command.timeout.count() > 0 || command.cancel;
  if (endable) setup.SetGroup();
  auto pid = Spawn(command, setup);
  CloseChildEnds(streams);
  if (!pid.ok()) return pid.error();

  Outcome outcome;
  const Drained how = Drainer(streams, command, outcome, *pid).Run();
  if (how != Drained::kDone) {
    // The leader is not reaped yet, so its id is still its group's.
    (void)::kill(endable ? -*pid : *pid, SIGKILL);
    outcome.timedOut = how == Drained::kTimedOut;
  }
  while (::waitpid(*pid, &outcome.status, 0) < 0) {
    if (errno != EINTR) return ErrnoError("wait", errno);
  }
  if (how == Drained::kCancelled) return Error(command.program + ": cancelled");
  if (how == Drained::kTooLarge) {
    return Error(command.program + ": output larger than " + std::to_string(command.maxOutput) +
                 " bytes (the command's output limit)");
  }
  return outcome;
}


Child::Child(Child&& other) noexcept
    : pid_(other.Release()),
      group_(other.group_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) (void)Stop(SIGKILL, std::chrono::milliseconds(0));  // its status has no one to go to
    group_ = other.group_;
    pid_ = other.Release();
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) (void)Stop(SIGKILL, std::chrono::milliseconds(0));  // its status has no one to go to
}

Error Child::Signal(int sig) const {
  if (pid_ <= 0) return Error("signal: no child");
  if (::kill(group_ ? -pid_ : pid_, sig) != 0) return ErrnoError("signal", errno);
  return {};
}

Result<int> Child::Wait() {
  if (pid_ <= 0) return Error("wait: no child");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError("wait", errno);
  }
  pid_ = -1;
  return status;
}

int Child::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return 0;
  // A child that has already ended (or a group whose leader has) is reaped
  // below; an error here has nothing more to say.
  if (sig != 0) (void)Signal(sig);
  const auto end = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= end) {
      (void)Signal(SIGKILL);  // as above
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::usleep(10'000);
  }
  pid_ = -1;
  return status;
}

pid_t Child::Release() {
  pid_t pid = pid_;
  pid_ = -1;
  return pid;
}

Result<Child> Start(const Command& command, const std::vector<int>& fds) {
  // Copies above every target number first, so that placing one never
  // overwrites another that is still to be placed.
  const int first = 3, above = first + static_cast<int>(fds.size());
  std::vector<Fd> high(fds.size());
  for (size_t i = 0; i < fds.size(); i++) {
    int h = ::fcntl(fds[i], F_DUPFD_CLOEXEC, above);
    if (h < 0) return ErrnoError("dup", errno);
    high[i] = Fd(h);
  }
  Streams streams;
  if (Error e = OpenStreams(command, true, streams); !e.ok()) return e;
  SpawnSetup setup;
  setup.SetStreams(command, streams);
  for (size_t i = 0; i < high.size(); i++) setup.Place(high[i].Get(), first + static_cast<int>(i));
  setup.CloseFrom(above);
  setup.ResetSignals(true);
  if (command.ownGroup) setup.SetGroup();
  auto pid = Spawn(command, setup);
  CloseChildEnds(streams);
  if (!pid.ok()) return pid.error();
  Child child;
  child.pid_ = *pid;
  child.group_ = command.ownGroup;
  child.in_ = std::move(streams.in.write);
  child.out_ = std::move(streams.out.read);
  child.err_ = std::move(streams.err.read);
  return child;
}

Error ExitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Error("exit status " + std::to_string(code), code);
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name, 128 + WTERMSIG(status));
  }
  return Error("exit status unknown");
}

}  // namespace qv::process
