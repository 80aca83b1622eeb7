// Carries the TCP transport's frames (4-byte little-endian length and one
// message) to a UDP peer and back: each accepted connection gets its own UDP
// socket towards the target.
//
//   wgrelay --listen ADDR:PORT --target ADDR:PORT
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "qv/endian.h"
#include "qv/wireguard/conn.h"
#include "qv/wireguard/wire_format.h"

namespace {

constexpr size_t kMax = qv::wireguard::kMaxMessageSize;
constexpr size_t kHeader = qv::conn::kFrameHeader;

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One TCP connection: frames in, datagrams out, and back.
void Serve(int tcp, const qv::conn::NativeEndpoint& target) {
  sockaddr_storage ss;
  socklen_t len = target.ToSockaddr(&ss);
  int udp = socket(ss.ss_family, SOCK_DGRAM, 0);
  if (udp < 0 || connect(udp, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(tcp);
    if (udp >= 0) close(udp);
    return;
  }
  std::vector<uint8_t> in;  // bytes of frames not yet complete
  std::vector<uint8_t> buf(kMax + kHeader);
  for (;;) {
    pollfd p[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
    if (poll(p, 2, 60000) <= 0) break;
    if (p[1].revents & POLLIN) {
      ssize_t n = recv(udp, buf.data() + kHeader, kMax, 0);
      if (n > 0) {
        qv::StoreLE32(buf.data(), static_cast<uint32_t>(n));
        if (!WriteAll(tcp, buf.data(), static_cast<size_t>(n) + kHeader)) break;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(tcp, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      in.insert(in.end(), buf.begin(), buf.begin() + n);
      size_t off = 0;
      bool bad = false;
      while (in.size() - off >= kHeader) {
        uint32_t l = qv::LoadLE32(in.data() + off);
        if (l == 0 || l > kMax) {
          bad = true;
          break;
        }
        if (in.size() - off < kHeader + l) break;
        send(udp, in.data() + off + kHeader, l, 0);
        off += kHeader + l;
      }
      if (bad) break;
      in.erase(in.begin(), in.begin() + static_cast<long>(off));
    }
  }
  close(udp);
  close(tcp);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listenAt, targetAt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen") listenAt = argv[i + 1];
    if (a == "--target") targetAt = argv[i + 1];
  }
  auto l = qv::conn::ParseEndpoint(listenAt);
  auto t = qv::conn::ParseEndpoint(targetAt);
  if (!l.ok() || !t.ok()) {
    std::cerr << "usage: wgrelay --listen ADDR:PORT --target ADDR:PORT\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sockaddr_storage ss;
  socklen_t len = (*l)->ToSockaddr(&ss);
  int lfd = socket(ss.ss_family, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(lfd, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("LISTENING %s\n", listenAt.c_str());
  std::fflush(stdout);
  std::list<std::thread> conns;
  for (;;) {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns.emplace_back(Serve, c, **t);  // ends with its connection; the relay runs until killed
  }
}
