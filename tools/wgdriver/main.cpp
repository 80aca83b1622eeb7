// Runs one tunnel of the protocol device alone: creates utunN, applies a
// configuration text, brings the device up and prints the tunnel events,
// until SIGINT or SIGTERM.
//
//   wgdriver --config FILE [--mode 0|1|2] [--version v1|v2] [--name utun]
//            [--mtu 1420] [--level 3] [--dns-map FILE] [--workers N]
//            [--uapi NAME]
//
// --uapi serves the set operations of the user-space configuration protocol
// on /var/run/wireguard/NAME.sock, so `wg set NAME ...` changes the running
// device (a gateway adding peers). NAME is the wg tool's name for it, unique
// on the machine; the tunnel itself keeps its utunN name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "qv/thread.h"
#include "qv/wireguard/device.h"
#include "qv/wireguard/dns_proxy.h"
#include "qv/wireguard/noise.h"
#include "qv/wireguard/peer.h"
#include "qv/wireguard/uapi.h"

namespace {

struct Options {
  std::string config, version = "v1", name = "utun", dnsMap, uapi;
  int mode = 0, mtu = 1420, level = 3, workers = 0;
};

// The engine reads configuration lines of at most this many bytes.
constexpr size_t kMaxConfigLine = 64 * 1024;

int Usage() {
  std::cerr << "usage: wgdriver --config FILE [--mode 0|1|2] [--version v1|v2] [--name utun] [--mtu N]"
               " [--level 0-3] [--dns-map FILE] [--workers N] [--uapi NAME]\n";
  return 2;
}

// A whole decimal number in [lo, hi]; the complaint in `why` otherwise.
bool ParseInt(const std::string& flag, const std::string& text, int lo, int hi, int& out, std::string& why) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    why = flag + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not \"" + text + "\"";
    return false;
  }
  out = v;
  return true;
}

// A socket file name under /var/run/wireguard: letters, digits, "_.-".
bool ValidUapiName(const std::string& v, std::string& out, std::string& why) {
  bool ok = !v.empty() && v.size() <= 15 && v[0] != '.' &&
            v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") == std::string::npos;
  if (!ok) {
    why = "--uapi must be 1 to 15 of [A-Za-z0-9_.-], not \"" + v + "\"";
    return false;
  }
  out = v;
  return true;
}

// False with the complaint in `why` (empty for a plain usage error).
bool Parse(int argc, char** argv, Options& o, std::string& why) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    bool ok = true;
    if (a == "--config") o.config = v;
    else if (a == "--version") o.version = v;
    else if (a == "--name") o.name = v;
    else if (a == "--dns-map") o.dnsMap = v;
    else if (a == "--uapi") ok = ValidUapiName(v, o.uapi, why);
    else if (a == "--mode") ok = ParseInt(a, v, 0, 2, o.mode, why);
    // IPv4's smallest datagram up to the largest an IP packet can be.
    else if (a == "--mtu") ok = ParseInt(a, v, 68, 65535, o.mtu, why);
    else if (a == "--level") ok = ParseInt(a, v, 0, 3, o.level, why);
    else if (a == "--workers") ok = ParseInt(a, v, 0, 1024, o.workers, why);
    else return false;
    if (!ok) return false;
  }
  return !o.config.empty();
}

// Reads a regular file whole. Folders, FIFOs and devices are refused (a FIFO
// would block the driver before it can be stopped).
bool ReadRegularFile(const std::string& flag, const std::string& path, std::string& out, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = flag + " " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = flag + " " + path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    return false;
  }
  out.clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  int err = errno;
  ::close(fd);
  if (n < 0) {
    why = flag + " " + path + ": " + std::strerror(err);
    return false;
  }
  return true;
}

// The engine would end the configuration silently at an over-long line and
// drop what follows: refuse the file instead.
bool CheckLineLengths(const std::string& text, std::string& why) {
  size_t start = 0, number = 1;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > kMaxConfigLine) {
      why = "--config line " + std::to_string(number) + " is longer than " + std::to_string(kMaxConfigLine) + " bytes";
      return false;
    }
    start = end + 1;
    ++number;
  }
  return true;
}

// "name addr addr ..." per line.
std::shared_ptr<const qv::wireguard::dns::DomainMap> ParseDnsMap(const std::string& text) {
  auto m = std::make_shared<qv::wireguard::dns::DomainMap>();
  std::istringstream f(text);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string name, addr;
    if (!(in >> name)) continue;
    auto& list = (*m)[name];
    while (in >> addr) list.push_back(addr);
  }
  return m;
}

std::mutex g_out;

void Print(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The set-only configuration socket of --uapi: one operation per connection,
// "set=1" lines up to an empty line, answered "errno=N" and an empty line.
// Other operations are answered with EINVAL. The loop polls so that it ends
// within half a second of `stop`.
class UapiServer {
 public:
  UapiServer(qv::wireguard::Device& dev, const std::string& name) : dev_(dev) {
    ::mkdir("/var/run/wireguard", 0755);  // may exist already
    path_ = "/var/run/wireguard/" + name + ".sock";
    ::unlink(path_.c_str());  // a stale socket of an ended run
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0) {
      error_ = path_ + ": " + std::strerror(errno);
      return;
    }
    thread_ = qv::Thread("wgdriver-uapi", [this] { Loop(); });
  }
  ~UapiServer() {
    stop_ = true;
    thread_.Join();
    if (fd_ >= 0) ::close(fd_);
    if (error_.empty()) ::unlink(path_.c_str());
  }
  const std::string& error() const { return error_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    timeval tv{2, 0};  // a silent client must not hold the loop
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    char buf[4096];
    while (text.find("\n\n") == std::string::npos && text.size() < kMaxConfigLine * 4) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      text.append(buf, static_cast<size_t>(n));
    }
    text.resize(text.find("\n\n") + 1);
    int64_t code = -qv::wireguard::kIpcErrorInvalid;
    if (text.rfind("set=1\n", 0) == 0) {
      auto err = qv::wireguard::IpcSetOperation(dev_, std::string_view(text).substr(6));
      code = err.ok() ? 0 : -err.Code;
    }
    std::string reply = "errno=" + std::to_string(code) + "\n\n";
    (void)!::write(c, reply.data(), reply.size());  // a client gone early loses its answer only
  }

  qv::wireguard::Device& dev_;
  std::string path_, error_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  qv::Thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string why;
  if (!Parse(argc, argv, o, why)) {
    if (why.empty()) return Usage();
    std::cerr << "wgdriver: " << why << "\n";
    return 2;
  }
  std::string text, dnsText;
  if (!ReadRegularFile("--config", o.config, text, why) || !CheckLineLengths(text, why) ||
      (!o.dnsMap.empty() && !ReadRegularFile("--dns-map", o.dnsMap, dnsText, why))) {
    std::cerr << "wgdriver: " << why << "\n";
    return 1;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads made from here on inherit the mask

  qv::wireguard::InitProtocol(o.version);

  auto tunDev = qv::tun::CreateTUN(o.name, o.mtu);
  if (!tunDev.ok()) {
    std::cerr << "CreateTUN: " << tunDev.error().Text() << "\n";
    return 1;
  }
  std::string ifname = (*tunDev)->Name().value_or("?");
  auto sink = [](std::string_view line) {
    std::lock_guard lock(g_out);
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  auto log = qv::wireguard::NewLogger(sink, o.level, "(" + ifname + ") ");
  auto dev = qv::wireguard::NewDevice(std::move(*tunDev), log, o.mode, qv::RealClock(),
                                      static_cast<unsigned>(std::max(0, o.workers)),
                                      [](const char* name, const std::any&) { Print(std::string("EVENT ") + name); });
  if (!dev.ok()) {
    std::cerr << "NewDevice: " << dev.error().Text() << "\n";
    return 1;
  }
  if (!o.dnsMap.empty()) {
    (*dev)->SetSplitDynamicDomain(ParseDnsMap(dnsText));
    (*dev)->SetDnsProxy(true);
  }
  qv::wireguard::IpcHandleReader(**dev, text);
  if (qv::Error err = (*dev)->Up(); !err.ok()) {
    std::cerr << "Up: " << err.Text() << "\n";
    (*dev)->Close();
    return 1;
  }
  {
    // As tunnel control does after a start: a keepalive starts the handshake.
    (*dev)->ForEachPeer([](qv::wireguard::Peer& peer) { peer.SendKeepalive(); });
  }
  std::unique_ptr<UapiServer> uapi;
  if (!o.uapi.empty()) {
    uapi = std::make_unique<UapiServer>(**dev, o.uapi);
    if (!uapi->error().empty()) {
      std::cerr << "wgdriver: --uapi " << uapi->error() << "\n";
      (*dev)->Close();
      return 1;
    }
  }
  Print("TUN " + ifname);

  int sig = 0;
  sigwait(&set, &sig);
  uapi.reset();
  qv::tun::WriteCounters w = (*dev)->TunCounters();
  (*dev)->Close();
  // How well coalescing on receive joined segments: bytes per system call.
  Print("TUN WRITES " + std::to_string(w.writes) + " calls " + std::to_string(w.packets) + " packets " +
        std::to_string(w.bytes) + " bytes " + std::to_string(w.batches) + " batches " +
        std::to_string(w.joinedWrites) + " joined " + std::to_string(w.joinedPackets) + " packets " +
        std::to_string(w.joinedBytes) + " bytes");
  Print("CLOSED");
  return 0;
}
