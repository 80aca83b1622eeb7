#include "qv/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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
  if (allowInput && c.in == Input::kPipe) {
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

// Reads every captured stream to its end.
void Drain(Pipe* out, Pipe* err, Outcome& into) {
  struct Source {
    Fd* fd;
    std::string* text;
  };
  std::vector<Source> open;
  if (out) open.push_back({&out->read, &into.out});
  if (err) open.push_back({&err->read, &into.err});
  char buf[65536];
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (const auto& s : open) fds.push_back({s.fd->Get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        open[i].text->append(buf, static_cast<size_t>(n));
        continue;
      }
      open[i].fd->Close();
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace

Result<Outcome> Run(const Command& command) {
  Streams streams;
  if (Error e = OpenStreams(command, false, streams); !e.ok()) return e;
  SpawnSetup setup;
  setup.SetStreams(command, streams);
  setup.CloseFrom(3);
  setup.ResetSignals(false);
  auto pid = Spawn(command, setup);
  CloseChildEnds(streams);
  if (!pid.ok()) return pid.error();

  Outcome outcome;
  Drain(command.out == Output::kCapture ? &streams.out : nullptr,
        command.err == Output::kCapture ? &streams.err : nullptr, outcome);
  while (::waitpid(*pid, &outcome.status, 0) < 0) {
    if (errno != EINTR) return ErrnoError("wait", errno);
  }
  return outcome;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void Fd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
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
