/*
 * Builds two network namespaces joined by a veth pair, and runs the commands and long-lived
 * processes that tests place in them. Creating a Lab first sweeps up what ended test processes
 * left behind, then makes names that carry its own pid; destroying it removes them. The sweep
 * relies on that naming for namespaces and temporary folders, since it reads the pid back to see
 * whether the owner still runs. Run waits for a command to finish, while a Spawned child's output
 * is gathered only when one of its methods pumps the pipe.
 */
#include "netns_lab.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace qv::wireguard::e2e {

RunResult Run(const std::string& cmd, int timeoutSeconds) {
  RunResult r;
  process::Command c;
  c.program = "timeout";
  // An overrun ends with timeout's own status 124, or with a kill if the command is still there 2
  // s after the first signal.
  c.args = {"-k", "2", std::to_string(timeoutSeconds), "sh", "-c", cmd};
  c.err = process::Output::kToOut;
  auto run = process::Run(c);
  if (!run.ok()) return r;
  r.out = std::move(run->out);
  r.status = WIFEXITED(run->status) ? WEXITSTATUS(run->status) : -1;
  return r;
}

Spawned::Spawned(const std::string& cmd) {
  process::Command c;
  c.program = "/bin/sh";
  // Since exec replaces the shell, cmd must be one command: in "a && b" the second part would
  // never run.
  c.args = {"-c", "exec " + cmd};  // the pid is then the command itself
  c.ownGroup = true;
  auto child = process::Start(c);
  if (child.ok()) child_ = std::move(*child);
}

Spawned::~Spawned() { Stop(); }

void Spawned::Stop(int sig) {
  if (child_.Pid() > 0) (void)child_.Stop(sig, std::chrono::seconds(5));  // how it ended is not asked
  if (child_.Out() >= 0) {
    // Reads what the child printed while shutting down, before the pipe is closed.
    Pump(0);
    child_.OutFd().Close();
  }
}

void Spawned::Pump(int waitMs) {
  if (child_.Out() < 0) return;
  pollfd p{child_.Out(), POLLIN, 0};
  while (poll(&p, 1, waitMs) == 1) {
    char buf[4096];
    ssize_t n = read(child_.Out(), buf, sizeof buf);
    if (n == 0) ended_ = true;
    if (n <= 0) break;
    out_.append(buf, static_cast<size_t>(n));
    // Only the first poll may wait; after that the loop takes what is already there and returns.
    waitMs = 0;
  }
}

const std::string& Spawned::Output() {
  Pump(0);
  return out_;
}

// Searches from the start of the output, so a line printed before the call is found too, and a
// repeated call returns the same first match. The buffer is scanned after each Pump and before the
// end or limit is tested, so a line in the last read still counts.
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
    // No line can come once the output has ended (the process is gone).
    if (ended_ || std::chrono::steady_clock::now() >= end) return "";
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

// The same stem gives the same name throughout a process, so two Labs cannot exist in it at once.
// Stems stay short because Linux limits interface names to 15 characters.
std::string Lab::Unique(const std::string& stem) const { return stem + std::to_string(getpid()); }

namespace {

constexpr const char* kTmpPrefix = "qvwg_e2e_";

// The pid that ends a name made by Unique (or sits between the temporary
// folder's prefix and its random tail), when it names a process that is gone.
bool OwnerGone(const std::string& digits) {
  // Text that is not a plain number counts as owned, so names made by others are kept.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  return access(("/proc/" + digits).c_str(), F_OK) != 0;
}

// A unix socket nobody listens on any more.
bool DeadSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Only a refused connection proves the socket dead; other errors leave the file in place.
  bool dead = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return dead;
}

}  // namespace

void SweepLeftovers() {
  namespace fs = std::filesystem;
  std::istringstream names(Run("ip netns list").out);
  for (std::string line; std::getline(names, line);) {
    // The list may add an id after the name, as in "qva1234 (id: 0)", so the line is cut at the
    // first space.
    std::string name = line.substr(0, line.find(' '));
    if (name.size() > 3 && (name.rfind("qva", 0) == 0 || name.rfind("qvb", 0) == 0) && OwnerGone(name.substr(3))) {
      Run("ip netns del " + name);
    }
  }
  // With an error code, a folder that does not exist gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(kTmpPrefix, 0) != 0) continue;
    std::string rest = name.substr(std::strlen(kTmpPrefix));
    // For "qvwg_e2e_1234_AbCdEf" this tests pid 1234.
    if (OwnerGone(rest.substr(0, rest.find('_')))) fs::remove_all(e.path(), ec);
  }
  for (const auto& e : fs::directory_iterator("/run/wireguard", ec)) {
    if (e.path().extension() == ".sock" && e.is_socket(ec) && DeadSocket(e.path().string())) fs::remove(e.path(), ec);
  }
}

Lab::Lab() {
  SweepLeftovers();
  a_ = Unique("qva");
  b_ = Unique("qvb");
  std::string tmpl = "/tmp/" + std::string(kTmpPrefix) + std::to_string(getpid()) + "_XXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  std::string va = Unique("qvva"), vb = Unique("qvvb");
  std::string cmd = "ip netns add " + a_ + " && ip netns add " + b_ + " && ip link add " + va + " netns " + a_ +
                    " type veth peer name " + vb + " netns " + b_ + " && ip -n " + a_ + " addr add 192.168.77.1/24 dev " +
                    va + " && ip -n " + b_ + " addr add 192.168.77.2/24 dev " + vb + " && ip -n " + a_ + " link set " +
                    va + " up && ip -n " + b_ + " link set " + vb + " up && ip -n " + a_ + " link set lo up && ip -n " +
                    b_ + " link set lo up";
  ok_ = !dir_.empty() && Run(cmd).status == 0;
}

Lab::~Lab() {
  // The semicolon lets the second removal run even if the first fails, as after a half-built lab.
  // The veth pair goes with its namespaces.
  Run("ip netns del " + a_ + "; ip netns del " + b_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string KeyHex(const std::string& base64) {
  unsigned char out[64] = {};
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  // A 32-byte key is 44 base64 characters, which decode to 33 bytes because the padding counts as
  // a zero byte; the loop takes the first 32. Malformed input gives -1 and so an empty string.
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
  // The private key must have lost its newline by now, or it would split this command in two.
  k.pub = Run("echo " + k.priv + " | wg pubkey").out;
  while (!k.pub.empty() && (k.pub.back() == '\n')) k.pub.pop_back();
  return k;
}

}  // namespace qv::wireguard::e2e
