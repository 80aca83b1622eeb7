#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace qv::process {

ProcessDarwin::ProcessDarwin(int type, std::string path, pid_t pid, std::unique_ptr<ipc::Node> node,
                             std::chrono::milliseconds grace, Context stop, Clock& clock)
    : type_(type),
      path_(std::move(path)),
      pid_(pid),
      node_(std::move(node)),
      grace_(grace),
      stop_(std::move(stop)),
      clock_(clock) {}

ProcessDarwin::~ProcessDarwin() {
  // A child never closed (the manager went away first) is still ended and
  // reaped, so no process or zombie is left behind.
  if (!Exited()) (void)Close(true);
}

std::string ProcessDarwin::Name() const {
  auto slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

bool ProcessDarwin::Exited() {
  std::lock_guard lock(mu_);
  if (reaped_) return true;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

Error ProcessDarwin::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return Error();  // gone already; the pid is no longer ours
  if (::kill(pid_, sig) != 0) return ErrnoError("kill", errno);
  return Error();
}

bool ProcessDarwin::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = clock_.Mono() + limit;
  while (!Exited()) {
    if (clock_.Mono() >= deadline || stop_.Cancelled()) return false;
    // A poll of the exit (the kernel tells no one but the reaper), not a
    // timing: the grace is counted on the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Error ProcessDarwin::Close(bool kill) {
  Error closed = node_->Close();
  Error signalled;
  if (kill) {
    signalled = Signal(SIGTERM);
    if (WaitExit(grace_)) return signalled;
  } else {
    // A child that announced quitting gets the grace period to do so.
    if (WaitExit(grace_)) return closed;
    (void)Signal(SIGTERM);  // it outstayed its notice; KILL follows anyway
    if (WaitExit(grace_)) return closed;
  }
  // TERM was ignored: two agents must never run at once.
  (void)Signal(SIGKILL);  // cannot fail for our own unreaped child
  while (!Exited()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return kill ? signalled : closed;
}

}  // namespace qv::process
