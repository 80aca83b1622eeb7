#include "qv/launchd/launchd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "qv/paths.h"

namespace qv::launchd {
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(op + " " + path + ": " + text, err);
}

Result<std::string> RunningExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return SysError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

Error WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return SysError("sync", path, errno);
  return {};
}

// Creates the file only when nothing is at the path (a symbolic link
// included), with exactly 0644 and, as root, owned by root.
Error CreateDescription(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return Error("Init already exists: " + path);
  if (fd < 0) return SysError("open", path, errno);
  Error err;
  if (::fchmod(fd, 0644) != 0) err = SysError("chmod", path, errno);
  if (err.ok() && ::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) err = SysError("chown", path, errno);
  if (err.ok()) err = WriteAll(fd, text, path);
  if (::close(fd) != 0 && err.ok()) err = SysError("close", path, errno);
  if (!err.ok()) ::unlink(path.c_str());  // no half-written description left behind
  return err;
}

}  // namespace

void BlockRunSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<Service>> Service::New(Interface& body, Config config) {
  if (config.name.empty()) return Error("service name is empty");
  return std::unique_ptr<Service>(new Service(body, std::move(config)));
}

std::string Service::String() const { return config_.display_name.empty() ? config_.name : config_.display_name; }

std::string Service::ConfigPath() const { return SystemPath("/Library/LaunchDaemons/" + config_.name + ".plist"); }

Error Service::Install() {
  const std::string path = ConfigPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Error("Init already exists: " + path);
  std::string exe = config_.executable;
  if (exe.empty()) {
    auto r = RunningExecutable();
    if (!r.ok()) return r.error();
    exe = *r;
  }
  return CreateDescription(path, RenderPlist(config_, exe));
}

Error Service::Uninstall() {
  (void)Stop();
  const std::string path = ConfigPath();
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Error Service::Launchctl(const char* verb) {
  return RunTool("launchctl", ToolPath("/bin/launchctl"), {verb, ConfigPath()});
}

Error Service::Start() { return Launchctl("load"); }

Error Service::Stop() { return Launchctl("unload"); }

Error Service::Restart() {
  if (auto err = Stop(); !err.ok()) return err;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return Start();
}

Error Service::Control(std::string_view action) {
  Error err;
  if (action == "install") {
    err = Install();
  } else if (action == "uninstall") {
    err = Uninstall();
  } else if (action == "start") {
    err = Start();
  } else if (action == "stop") {
    err = Stop();
  } else if (action == "restart") {
    err = Restart();
  } else {
    err = Error("Unknown action " + std::string(action));
  }
  if (!err.ok()) return err.Wrap("Failed to " + std::string(action) + " " + String());
  return {};
}

Error Service::Run() {
  BlockRunSignals();
  if (auto err = body_.Start(*this); !err.ok()) return err;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return body_.Stop(*this);
}

}  // namespace qv::launchd
