#include "qs_app/setup.h"

#include <fcntl.h>
#include <scrivel/scrivel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

void PidfileHandler(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log()->error("could not open PID file {}", path);
    ExitNow(1);
  }
  if (::lockf(fd, F_TLOCK, 0) != 0) {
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

void ParentPidHandler(std::chrono::seconds period) {
  Log()->info("start parent pid watcher");
  const pid_t first = ::getppid();
  for (;;) {
    std::this_thread::sleep_for(period);
    pid_t ppid = ::getppid();
    Log()->debug("ppid of quorvane-shield: {}", ppid);
    if (ppid == 1 || ppid != first) {
      Log()->info("lose parent process");
      return;
    }
  }
}

int CommandStart(const AppCfg& cfg) {
  ::umask(027);  // log files (also rotated ones) 0640 at most
  if (!PrepareLogFile(cfg.log_file)) return 1;
  auto err = qs_config::InitLoggers(cfg.log_file, cfg.log_level);
  if (!err.ok()) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  PidfileHandler(cfg.pidfile);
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
