#include "qs_app/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <scrivel/scrivel.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "qs_config/loggers.h"
#include "qs_config/settings.h"
#include "qs_service/server.h"
#include "qv/thread.h"

namespace qs_app {
namespace {

int pid_file_handle = -1;  // open, and locked, until the process ends

std::shared_ptr<spdlog::logger> Log() { return qs_config::Logger(qs_config::kDefaultLoggerName); }

[[noreturn]] void ExitNow(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::_Exit(code);  // other threads still run: no static destructors
}

// Step 1: a missing log file is created holding one newline, private to the
// service; an existing one is never followed through a symbolic link.
bool PrepareLogFile(const std::string& path) {
  if (path.empty()) return true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd >= 0) {
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    return true;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::cerr << "log file " << path << " is a symbolic link\n";
    return false;
  }
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 037) != 0) {
    (void)::chmod(path.c_str(), st.st_mode & 0740);  // best effort: the sink writes either way
  }
  return true;
}

}  // namespace

void CommandVersion() { std::cout << kVersion << "\n"; }

namespace {

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t end = stat.rfind(')');  // the name may hold blanks and parentheses
  if (end == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

// The holder of the pid file's lock, or 0.
pid_t LockHolder(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return fl.l_pid;
}

// An agent that crashed leaves its scanning service behind until that one
// notices. The lock's holder is such an orphan when it runs this program and
// its parent is no agent (neither ours nor another one running as ours
// does). Only then is it killed; a live agent's service keeps its lock.
bool TakeOverFromOrphan(int fd, const std::string& path) {
  pid_t holder = LockHolder(fd);
  if (holder <= 0 || holder == ::getpid() || ExeOf(holder) != ExeOf(::getpid())) return false;
  pid_t their_parent = ParentOf(holder);
  if (their_parent == ::getppid()) return false;
  if (their_parent > 1 && ExeOf(their_parent) == ExeOf(::getppid())) return false;
  Log()->warn("PID file {} is held by {}, left behind by an earlier agent: taking it over", path, holder);
  ::kill(holder, SIGKILL);
  for (int i = 0; i < 250; ++i) {  // the lock goes with the process, normally in a few milliseconds
    if (::lockf(fd, F_TLOCK, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

void PidfileHandler(const std::string& path, bool take_over_orphan) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log()->error("could not open PID file {}", path);
    ExitNow(1);
  }
  if (::lockf(fd, F_TLOCK, 0) != 0 && !(take_over_orphan && TakeOverFromOrphan(fd, path))) {
    Log()->error("could not lock PID file {}", path);
    ExitNow(1);
  }
  // Truncate only under the lock: a longer old pid must not leave digits behind.
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%d\n", static_cast<int>(::getpid()));
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, buf, static_cast<size_t>(n), 0) != n) {
    Log()->error("could not write PID file {}", path);
    ExitNow(1);
  }
  Log()->info("record pid to pidfile at {}", path);
  pid_file_handle = fd;
}

namespace {

// Written to by the parent-death signal's handler, read by the parent watch.
int parent_death_pipe[2] = {-1, -1};

void OnParentDeath(int) {
  int saved = errno;
  (void)!::write(parent_death_pipe[1], "x", 1);
  errno = saved;
}

}  // namespace

void WatchParentDeath() {
  // A handler rather than a blocked signal: libraries start threads of their
  // own (some before main), and any thread may take the signal.
  if (::pipe2(parent_death_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnParentDeath;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(kParentDeathSignal, &sa, nullptr) == 0) ::prctl(PR_SET_PDEATHSIG, kParentDeathSignal);
}

void ParentPidHandler(std::chrono::seconds period) {
  Log()->info("start parent pid watcher");
  const pid_t first = ::getppid();
  for (pid_t ppid = first; ppid != 1 && ppid == first; ppid = ::getppid()) {
    // Wakes at once on the parent-death signal, else after the period.
    if (parent_death_pipe[0] >= 0) {
      struct pollfd p = {parent_death_pipe[0], POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(period).count()));
    } else {
      std::this_thread::sleep_for(period);
    }
    Log()->debug("ppid of quorvane-shield: {}", ::getppid());
  }
  Log()->info("lose parent process");
}

int CommandStart(const AppCfg& cfg) {
  ::umask(027);  // log files (also rotated ones) 0640 at most
  // At once, so that a parent that dies during start-up is noticed too.
  if (cfg.subproc_mode) WatchParentDeath();
  if (!PrepareLogFile(cfg.log_file)) return 1;
  auto err = qs_config::InitLoggers(cfg.log_file, cfg.log_level);
  if (!err.ok()) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  PidfileHandler(cfg.pidfile, cfg.subproc_mode);
  (void)qs_config::CurrentSettings();  // read once now, so a refused settings file shows at start-up
  Init();  // libscrivel; reports nothing
  Log()->info("succeed to init edlp libraries");
  // Ends the process when the parent is gone. Owned here: both this scope
  // and the watcher end the process by ExitNow, so it is never joined.
  qv::Thread parent_watch;
  if (cfg.subproc_mode) {
    auto period = std::chrono::seconds(qs_config::CurrentSettings().parent_check_period_sec);
    parent_watch = qv::Thread("parent-watch", [period] {
      ParentPidHandler(period);
      ExitNow(0);
    });
  }
  err = qs_service::StartGrpcServer("unix://" + cfg.sock);
  Log()->error("could not serve: {}", err.Text());
  ExitNow(1);
}

}  // namespace qs_app
