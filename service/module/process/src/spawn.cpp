#include "qv/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qv::process {
namespace {

// Spawn attributes: a clean signal mask (the service blocks TERM and INT in
// every thread for its run loop) and default dispositions.
struct Attr {
  posix_spawnattr_t a;
  Attr() {
    posix_spawnattr_init(&a);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigfillset(&dfl);
    sigdelset(&dfl, SIGKILL);
    sigdelset(&dfl, SIGSTOP);
    posix_spawnattr_setsigmask(&a, &none);
    posix_spawnattr_setsigdefault(&a, &dfl);
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

struct Actions {
  posix_spawn_file_actions_t fa;
  Actions() { posix_spawn_file_actions_init(&fa); }
  ~Actions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

Result<pid_t> SpawnWithDescriptors(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<int>& fds) {
  // Copies above every target number first, so that placing one never
  // overwrites another that is still to be placed.
  const int first = 3, above = first + static_cast<int>(fds.size());
  std::vector<int> high;
  for (int fd : fds) {
    int h = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
    if (h < 0) {
      int err = errno;
      for (int x : high) ::close(x);
      return ErrnoError("dup", err);
    }
    high.push_back(h);
  }
  Actions act;
  posix_spawn_file_actions_addopen(&act.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&act.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&act.fa, 2, "/dev/null", O_WRONLY, 0);
  for (size_t i = 0; i < high.size(); i++) posix_spawn_file_actions_adddup2(&act.fa, high[i], first + static_cast<int>(i));
  posix_spawn_file_actions_addclosefrom_np(&act.fa, above);
  Attr attr;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &act.fa, &attr.a, argv.data(), environ);
  for (int h : high) ::close(h);
  if (rc != 0) return Error("fork/exec " + path + ": " + ErrnoText(rc), rc);
  return pid;
}

}  // namespace qv::process
