#include "netns_lab.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qv::wireguard::e2e {

RunResult Run(const std::string& cmd, int timeoutSeconds) {
  RunResult r;
  std::string quoted;
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string full = "timeout -k 2 " + std::to_string(timeoutSeconds) + " sh -c '" + quoted + "' 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Spawned::Spawned(const std::string& cmd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(p[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::string line = "exec " + cmd;  // the pid is then the command itself
    execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);
    _exit(127);
  }
  close(p[1]);
  fd_ = p[0];
}

Spawned::Spawned(Spawned&& o) noexcept { *this = std::move(o); }

Spawned& Spawned::operator=(Spawned&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(fd_, o.fd_);
  std::swap(out_, o.out_);
  return *this;
}

Spawned::~Spawned() { Stop(); }

void Spawned::Stop(int sig) {
  if (pid_ > 0) {
    kill(-pid_, sig);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(100000);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (fd_ >= 0) {
    Pump(0);
    close(fd_);
    fd_ = -1;
  }
}

void Spawned::Pump(int waitMs) {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  while (poll(&p, 1, waitMs) == 1) {
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<size_t>(n));
    waitMs = 0;
  }
}

const std::string& Spawned::Output() {
  Pump(0);
  return out_;
}

std::string Spawned::WaitLine(const std::string& prefix, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  size_t scanned = 0;
  for (;;) {
    size_t pos = 0;
    while (true) {
      size_t nl = out_.find('\n', pos);
      if (nl == std::string::npos) break;
      if (nl >= scanned && out_.compare(pos, prefix.size(), prefix) == 0) return out_.substr(pos, nl - pos);
      pos = nl + 1;
    }
    if (std::chrono::steady_clock::now() >= end) return "";
    Pump(100);
  }
}

bool HaveTool(const std::string& name) { return Run("command -v " + name + " >/dev/null").status == 0; }

std::string LabUnavailable(const std::vector<std::string>& tools) {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  for (const auto& t : tools)
    if (!HaveTool(t)) return "needs " + t;
  return "";
}

std::string Lab::Unique(const std::string& stem) const { return stem + std::to_string(getpid() % 100000); }

Lab::Lab() {
  a_ = Unique("qva");
  b_ = Unique("qvb");
  char tmpl[] = "/tmp/qvwg_e2e_XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  std::string va = Unique("qvva"), vb = Unique("qvvb");
  std::string cmd = "ip netns add " + a_ + " && ip netns add " + b_ + " && ip link add " + va + " netns " + a_ +
                    " type veth peer name " + vb + " netns " + b_ + " && ip -n " + a_ + " addr add 192.168.77.1/24 dev " +
                    va + " && ip -n " + b_ + " addr add 192.168.77.2/24 dev " + vb + " && ip -n " + a_ + " link set " +
                    va + " up && ip -n " + b_ + " link set " + vb + " up && ip -n " + a_ + " link set lo up && ip -n " +
                    b_ + " link set lo up";
  ok_ = !dir_.empty() && Run(cmd).status == 0;
}

Lab::~Lab() {
  Run("ip netns del " + a_ + "; ip netns del " + b_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string KeyHex(const std::string& base64) {
  unsigned char out[64] = {};
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  if (n < 32) return "";
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

KeyPair GenKey() {
  KeyPair k;
  k.priv = Run("wg genkey").out;
  while (!k.priv.empty() && (k.priv.back() == '\n')) k.priv.pop_back();
  k.pub = Run("echo " + k.priv + " | wg pubkey").out;
  while (!k.pub.empty() && (k.pub.back() == '\n')) k.pub.pop_back();
  return k;
}

}  // namespace qv::wireguard::e2e
