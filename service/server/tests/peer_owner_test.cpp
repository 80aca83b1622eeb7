#include "qv/server/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::server {
namespace {

TEST(PeerOwner, ParsesSocketTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:794F 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:D431 0100007F:794F 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:D432 0100007F:794F 06 00000000:00000000 00:00000000 00000000  1001        0 3 1\n";
  EXPECT_EQ(FindSocketOwner(table, 0xD431, 31055), std::optional<uid_t>(1000));
  EXPECT_EQ(FindSocketOwner(table, 0xD432, 31055), std::nullopt);  // not established
  EXPECT_EQ(FindSocketOwner(table, 0xD431, 80), std::nullopt);
  EXPECT_EQ(FindSocketOwner("garbage", 1, 2), std::nullopt);
}

TEST(PeerOwner, FindsOwnLoopbackConnection) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  int cli = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in c{};
  len = sizeof c;
  ::getsockname(cli, reinterpret_cast<sockaddr*>(&c), &len);
  auto owner = LoopbackPeerOwner("ipv4:127.0.0.1:" + std::to_string(ntohs(c.sin_port)), ntohs(a.sin_port));
  ASSERT_TRUE(owner.ok()) << owner.error().Text();
  EXPECT_EQ(*owner, ::getuid());
  EXPECT_FALSE(LoopbackPeerOwner("ipv4:127.0.0.1:1", ntohs(a.sin_port)).ok());
  ::close(cli);
  ::close(srv);
}

}  // namespace
}  // namespace qv::server
