// Cost of finding who owns a caller's socket with N loopback connections
// open: the kernel's exact lookup (sock_diag) against reading the whole
// socket table from /proc/net/tcp, as the owner lookup used to.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "qv/peerowner/peer_owner.h"

namespace {

// N connected pairs to one listener; the last client's address is the one
// looked up.
struct Connections {
  explicit Connections(int n) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4096);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < n; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      fds.push_back(c);
      fds.push_back(::accept(listener, nullptr, nullptr));
      sockaddr_in me{};
      len = sizeof me;
      ::getsockname(c, reinterpret_cast<sockaddr*>(&me), &len);
      peer = "ipv4:127.0.0.1:" + std::to_string(ntohs(me.sin_port));
    }
  }
  ~Connections() {
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }
  int listener;
  int port;
  std::vector<int> fds;
  std::string peer;
};

void BM_SockDiagExact(benchmark::State& state) {
  Connections conns(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto uid = qv::peerowner::LoopbackPeerOwner(conns.peer, "127.0.0.1", conns.port);
    if (!uid.ok()) state.SkipWithError(uid.error().Text().c_str());
    benchmark::DoNotOptimize(uid);
  }
}
BENCHMARK(BM_SockDiagExact)->Arg(10)->Arg(400);

void BM_ProcTableRead(benchmark::State& state) {
  Connections conns(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in("/proc/net/tcp");
    std::stringstream ss;
    ss << in.rdbuf();
    benchmark::DoNotOptimize(ss.str());
  }
}
BENCHMARK(BM_ProcTableRead)->Arg(10)->Arg(400);

}  // namespace
