// Interfaces of a network namespace of each test's own. Needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "qv/device/device.h"
#include "qv/fakemac/fakemac.h"

namespace qv::device {
namespace {

TEST(DeviceNetns, TunnelsAndLoopbackGiveNoAddressOrMac) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto fake = fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok()) << fake.error().Text();
  ASSERT_EQ(std::system("ip link set lo up && ip tuntap add utun3 mode tun && ip addr add 10.9.0.2/24 dev utun3"
                        " && ip link set utun3 up && ip link add qv0 type veth peer name qv1"
                        " && ip addr add 10.1.0.9/24 dev qv0 && ip addr add 10.1.0.3/24 dev qv0"
                        " && ip addr add 169.254.1.1/16 dev qv0 && ip link set qv0 up"
                        " && ip addr add 10.2.0.1/24 dev qv1"),  // qv1 stays down
            0);
  EXPECT_EQ(GetIPv4Addrs(), (std::vector<std::string>{"10.1.0.3", "10.1.0.9"}));
  Info info = GetInfo();
  ASSERT_EQ(info.MacAddrs.size(), 1u);  // qv0 only: utun3 has none, lo is loopback, qv1 is down
  EXPECT_EQ(info.MacAddrs[0].size(), 17u);
}

TEST(DeviceNetns, AnAddedAddressIsOneChange) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(std::system("ip link set lo up && ip link add qv0 type veth peer name qv1 && ip addr add 10.1.0.9/24 dev qv0"
                        " && ip link set qv0 up"),
            0);
  AddressWatch w;
  EXPECT_EQ(w.Last(), std::vector<std::string>{"10.1.0.9"});
  EXPECT_EQ(w.Changed(), std::nullopt);
  ASSERT_EQ(std::system("ip addr add 10.1.0.3/24 dev qv0"), 0);
  EXPECT_EQ(w.Changed(), (std::vector<std::string>{"10.1.0.3", "10.1.0.9"}));
  EXPECT_EQ(w.Changed(), std::nullopt);  // reported once
  ASSERT_EQ(std::system("ip tuntap add utun4 mode tun && ip addr add 10.9.0.1/24 dev utun4 && ip link set utun4 up"), 0);
  EXPECT_EQ(w.Changed(), std::nullopt);  // tunnels do not count
  ASSERT_EQ(std::system("ip link set qv0 down"), 0);
  EXPECT_EQ(w.Changed(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::device
