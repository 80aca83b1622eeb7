#include "qv/peerowner/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "qv/testkit/silent_listener.h"

namespace qv::peerowner {
namespace {

using LoopbackListener = testkit::SilentListener;

TEST(PeerOwner, ParsesPeerTexts) {
  auto v4 = ParsePeer("ipv4:127.0.0.2:31055");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(PeerText(*v4), "ipv4:127.0.0.2:31055");
  // A v4-mapped peer is the IPv4 connection the kernel files it under.
  auto mapped = ParsePeer("ipv6:[::ffff:127.0.0.3]:1");
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(PeerText(*mapped), "ipv4:127.0.0.3:1");
  auto v6 = ParsePeer("ipv6:[::1]:5000");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(PeerText(*v6), "ipv6:[::1]:5000");
  for (const char* bad : {"unix:/tmp/x", "ipv4:127.0.0.1", "ipv4:127.0.0.1:", "ipv4:127.0.0.1:65536",
                          "ipv4:127.0.0.1:1x", "ipv4:host:1", "ipv6:[::1:5000"})
    EXPECT_FALSE(ParsePeer(bad).ok()) << bad;
}

// A client socket made under another account (the socket keeps the file
// system uid of its maker), bound to `src` before it connects.
int ForeignClient(bool mapped, const char* src, int src_port, uint16_t dst_port, uid_t owner) {
  ::setfsuid(owner);
  int fd = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage from{}, to{};
  socklen_t len;
  if (mapped) {
    auto& f = reinterpret_cast<sockaddr_in6&>(from);
    auto& t = reinterpret_cast<sockaddr_in6&>(to);
    f.sin6_family = t.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, (std::string("::ffff:") + src).c_str(), &f.sin6_addr);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &t.sin6_addr);
    f.sin6_port = htons(static_cast<uint16_t>(src_port));
    t.sin6_port = htons(dst_port);
    len = sizeof(sockaddr_in6);
  } else {
    auto& f = reinterpret_cast<sockaddr_in&>(from);
    auto& t = reinterpret_cast<sockaddr_in&>(to);
    f.sin_family = t.sin_family = AF_INET;
    ::inet_pton(AF_INET, src, &f.sin_addr);
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    f.sin_port = htons(static_cast<uint16_t>(src_port));
    t.sin_port = htons(dst_port);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    ADD_FAILURE() << "connect from " << src << ":" << src_port << ": " << std::strerror(errno);
  }
  return fd;
}

// The owner lookup names the caller's own socket for every source a caller
// may pick, the service's own port included, over both socket families.
TEST(PeerOwner, FindsTheExactConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets for another account";
  LoopbackListener srv;
  ASSERT_TRUE(srv.ok);
  constexpr uid_t kNobody = 65534;
  struct Source {
    const char* addr;
    int port;  // -1: the listener's own port
  } sources[] = {{"127.0.0.1", 0}, {"127.0.0.2", 0}, {"127.0.0.2", -1}, {"127.9.8.7", -1}, {"127.0.0.2", 40001}};
  for (bool mapped : {false, true}) {
    for (const auto& s : sources) {
      int port = s.port < 0 ? srv.port : s.port;
      int cli = ForeignClient(mapped, s.addr, port, srv.port, kNobody);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int conn = ::accept4(srv.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      ASSERT_GE(conn, 0);
      auto owner = LoopbackPeerOwner(PeerText(EndpointOf(peer)), "127.0.0.1", srv.port);
      ASSERT_TRUE(owner.ok()) << owner.error().Text();
      EXPECT_EQ(*owner, kNobody) << s.addr << ":" << port << (mapped ? " mapped" : "");
      // Once the caller has closed, its TIME-WAIT leftover (uid 0) never counts.
      ::close(cli);
      ::usleep(20000);
      EXPECT_FALSE(LoopbackPeerOwner(PeerText(EndpointOf(peer)), "127.0.0.1", srv.port).ok());
      ::close(conn);
    }
  }
  // No such connection at all.
  EXPECT_FALSE(LoopbackPeerOwner("ipv4:127.0.0.1:1", "127.0.0.1", srv.port).ok());
}

}  // namespace
}  // namespace qv::peerowner
