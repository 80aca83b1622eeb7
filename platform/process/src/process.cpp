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

// One descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe whose write end the child gets as one of its output streams.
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

  void Stream(int target, const Pipe* pipe) {
    if (pipe) {
      posix_spawn_file_actions_adddup2(&actions_, pipe->write.Get(), target);
    } else {
      posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  void Place(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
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
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<char*> Pointers(const std::vector<std::string>& items, const std::string* first) {
  std::vector<char*> out;
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<pid_t> Spawn(const Command& c, const SpawnSetup& setup) {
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
  Pipe out, err;
  const bool captureOut = command.out == Output::kCapture;
  const bool captureErr = command.err == Output::kCapture;
  if (captureOut) {
    if (Error e = OpenPipe(out); !e.ok()) return e;
  }
  if (captureErr) {
    if (Error e = OpenPipe(err); !e.ok()) return e;
  }
  SpawnSetup setup;
  setup.Stream(0, nullptr);
  setup.Stream(1, captureOut ? &out : nullptr);
  setup.Stream(2, captureErr ? &err : nullptr);
  setup.CloseFrom(3);
  setup.ResetSignals(false);
  auto pid = Spawn(command, setup);
  out.write.Close();
  err.write.Close();
  if (!pid.ok()) return pid.error();

  Outcome outcome;
  Drain(captureOut ? &out : nullptr, captureErr ? &err : nullptr, outcome);
  while (::waitpid(*pid, &outcome.status, 0) < 0) {
    if (errno != EINTR) return ErrnoError("wait", errno);
  }
  return outcome;
}

Result<pid_t> Start(const Command& command, const std::vector<int>& fds) {
  // Copies above every target number first, so that placing one never
  // overwrites another that is still to be placed.
  const int first = 3, above = first + static_cast<int>(fds.size());
  std::vector<Fd> high(fds.size());
  for (size_t i = 0; i < fds.size(); i++) {
    int h = ::fcntl(fds[i], F_DUPFD_CLOEXEC, above);
    if (h < 0) return ErrnoError("dup", errno);
    high[i] = Fd(h);
  }
  SpawnSetup setup;
  for (int target : {0, 1, 2}) setup.Stream(target, nullptr);
  for (size_t i = 0; i < high.size(); i++) setup.Place(high[i].Get(), first + static_cast<int>(i));
  setup.CloseFrom(above);
  setup.ResetSignals(true);
  return Spawn(command, setup);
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
