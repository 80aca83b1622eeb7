/*
 * Checks the netlink translation on a hand-built buffer, then the socket against a real kernel.
 * The second test moves into a network namespace of its own, makes a veth pair with the ip tool,
 * and looks for an added route, a link going down and a Read ended by Close. Other notifications
 * may arrive in between, so it reads several batches until the wanted one shows.
 */
#include "qv/routemon/routemon.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace qv::routemon {
namespace {

TEST(ParseNetlink, TranslatesTypesAndStopsAtTruncation) {
  uint8_t buf[256] = {};
  // Writes one message at off and returns where the next begins, rounded up to 4 bytes. A 12-byte
  // rtmsg after the 16-byte header puts the next message 28 bytes on.
  auto put = [&](size_t off, uint16_t type, uint16_t flags, const void* body, size_t len) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + len);
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    std::memcpy(buf + off, &h, sizeof h);
    std::memcpy(buf + off + NLMSG_HDRLEN, body, len);
    return off + NLMSG_ALIGN(h.nlmsg_len);
  };
  rtmsg r{};
  ifinfomsg link{};
  link.ifi_index = 7;
  link.ifi_flags = 1;  // IFF_UP
  ifaddrmsg addr{};
  addr.ifa_index = 3;
  size_t off = put(0, RTM_NEWROUTE, 0, &r, sizeof r);
  off = put(off, RTM_DELROUTE, 0, &r, sizeof r);
  off = put(off, RTM_NEWLINK, 0, &link, sizeof link);
  off = put(off, RTM_DELADDR, 0, &addr, sizeof addr);
  // A type the translation does not know: it must be left out, so five messages give four results.
  off = put(off, NLMSG_DONE, 0, &r, 4);
  auto msgs = ParseNetlink(buf, off);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].type, kRtmAdd);
  EXPECT_EQ(msgs[1].type, kRtmDelete);
  EXPECT_EQ(msgs[2].type, kRtmIfInfo);
  EXPECT_EQ(msgs[2].index, 7);
  EXPECT_TRUE(msgs[2].link_up);
  EXPECT_EQ(msgs[3].type, kRtmDelAddr);
  EXPECT_EQ(msgs[3].index, 3);
  // A header claiming more than the buffer holds ends the walk.
  EXPECT_EQ(ParseNetlink(buf, off - 1).size(), 4u);
  // Ten bytes cannot hold the 16-byte header, so the walk never starts.
  EXPECT_EQ(ParseNetlink(buf, 10).size(), 0u);
}

TEST(RouteSocket, ReportsRouteChangesOfItsNamespaceAndCloses) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The process now has a namespace of its own; it vanishes with the process.
  ASSERT_EQ(std::system("ip link add qvrm0 type veth peer name qvrm1 && ip link set qvrm0 up && ip addr add 10.77.0.1/24 dev qvrm0"), 0);
  RouteSocket s;
  ASSERT_TRUE(s.Open().ok());
  ASSERT_EQ(std::system("ip route add default via 10.77.0.254"), 0);
  bool saw_add = false;
  for (int i = 0; i < 5 && !saw_add; i++) {
    auto r = s.Read();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // The gateway bit tells the default route from routes the kernel adds by itself, such as the
    // one that comes with an address.
    for (auto& m : *r) saw_add |= m.type == kRtmAdd && (m.addrs & kRtaGateway);
  }
  EXPECT_TRUE(saw_add);
  ASSERT_EQ(std::system("ip link set qvrm0 down"), 0);
  bool saw_down = false;
  unsigned idx = if_nametoindex("qvrm0");
  for (int i = 0; i < 10 && !saw_down; i++) {
    auto r = s.Read();
    ASSERT_TRUE(r.ok());
    for (auto& m : *r) saw_down |= m.type == kRtmIfInfo && m.index == idx && !m.link_up;
  }
  EXPECT_TRUE(saw_down);
  // Close may run before or during the Read; the Read must fail in both cases, because the signal
  // stays set.
  std::thread closer([&] { s.Close(); });
  EXPECT_FALSE(s.Read().ok());
  closer.join();
}

}  // namespace
}  // namespace qv::routemon
