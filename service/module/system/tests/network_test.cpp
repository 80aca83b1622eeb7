// The default interface's facts in a network namespace of each test's own
// (its process unshares one). Needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qv/fakemac/fakemac.h"
#include "qv/system/network.h"

namespace qv::system {
namespace {

// True only for exit status 0, so in a chain joined with && one failing step fails the whole call.
bool Sh(const std::string& line) { return std::system(line.c_str()) == 0; }

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and the test body does not run, while TearDown still does.
    // Without root the unshare is not even tried.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto f = fakemac::FakeTools::Install();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    // Held in the fixture because later steps and MarkWiFi build paths from this object's root.
    fake_ = std::move(*f);
    ASSERT_TRUE(Sh("bash " + fakemac::FakeTools::SourceDir() + "/../macnet/install.sh " + fake_->Root()));
    resolv_ = fake_->Root() + "/resolv.conf";
    // The repeated server, the blank line and the IPv6 entry are input for the DNS check in
    // WiredDefaultInterface.
    std::ofstream(resolv_) << "nameserver 10.0.0.53\nnameserver fd00::53\nnameserver 10.0.0.53\n\nnameserver 10.0.0.54\n";
    ::setenv("QUORVANE_RESOLV_CONF", resolv_.c_str(), 1);
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // staying tentative. The peer qv1 must be up too, or qv0 has no carrier.
    ASSERT_TRUE(Sh("ip link set lo up && ip link add qv0 type veth peer name qv1"
                   " && ip addr add 10.1.0.5/24 dev qv0 && ip addr add 10.1.0.6/24 dev qv0"
                   " && ip -6 addr add 2001:db8::7/64 dev qv0 nodad && ip link set qv0 up && ip link set qv1 up"));
  }
  void TearDown() override { ::unsetenv("QUORVANE_RESOLV_CONF"); }
  void MarkWiFi(const std::string& name) { std::ofstream(fake_->Root() + "/.macnet/wifi") << name << "\n"; }
  std::unique_ptr<fakemac::FakeTools> fake_;
  std::string resolv_;
};

TEST_F(NetworkTest, WiredDefaultInterface) {
  ASSERT_TRUE(Sh("ip route add default via 10.1.0.1"));
  NetworkInfo n = GetNetworkInfo();
  EXPECT_TRUE(n.Online);
  EXPECT_EQ(n.Type, 1);
  EXPECT_EQ(n.IP, (std::vector<std::string>{"10.1.0.6", "10.1.0.5", "2001:db8::7"}));
  // This is the order of resolv.conf read from its last line up, with repeats dropped: 54, 53,
  // fd00::53, and then 53 again, which goes.
  EXPECT_EQ(n.DNS, (std::vector<std::string>{"10.0.0.54", "10.0.0.53", "fd00::53"}));
  // Six pairs of hex digits and five colons make 17 characters.
  EXPECT_EQ(n.Mac.size(), 17u);
  EXPECT_NE(n.RouteTable.find("Internet:"), std::string::npos);
  auto mac = GetDefaultInterfaceMac();
  ASSERT_TRUE(mac.ok()) << mac.error().Text();
  EXPECT_EQ(*mac, n.Mac);
  auto gw = GetDefaultWiredGateway();
  ASSERT_TRUE(gw.ok()) << gw.error().Text();
  EXPECT_EQ(*gw, std::make_pair(std::string("10.1.0.1"), std::string("qv0")));
}

TEST_F(NetworkTest, WiFiDefaultInterfaceIsNotWired) {
  ASSERT_TRUE(Sh("ip route add default via 10.1.0.1"));
  MarkWiFi("qv0");
  NetworkOptions o;
  // Stands in for the Wi-Fi query, so the test needs no wireless hardware.
  o.current_wifi = [] { return NetWiFiInfo{"Office", "aa:bb:cc:dd:ee:ff", 36, 3}; };
  NetworkInfo n = GetNetworkInfo(o);
  EXPECT_EQ(n.Type, 0);
  EXPECT_EQ(n.Wifi.SSID, "Office");
  EXPECT_EQ(n.Wifi.Channel, 36);
  // This call takes no options, so the refusal rests on the mark written by MarkWiFi and not on
  // the callback above.
  auto gw = GetDefaultWiredGateway();
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().Text(), "default is not wired");
}

TEST_F(NetworkTest, InterfaceFromTheIPv6RouteAndErrorsWithoutARoute) {
  // A new namespace has no default route, so these first checks run before the test adds one.
  EXPECT_EQ(GetDefaultInterface().error().Text(), "interface is empty");
  EXPECT_FALSE(GetNetworkInfo().Online);
  auto gw = GetDefaultWiredGateway();
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().Text(), "exit status 1");  // the route tool's own error

  // With no IPv4 default route yet, the name can come only from the IPv6 one.
  ASSERT_TRUE(Sh("ip -6 route add default via 2001:db8::1 dev qv0"));
  auto itf = GetDefaultInterface();
  ASSERT_TRUE(itf.ok()) << itf.error().Text();
  EXPECT_EQ(*itf, "qv0");

  // A route bound to a device without "via" is valid but names no next hop.
  ASSERT_TRUE(Sh("ip route add default dev qv0"));  // no gateway line
  EXPECT_EQ(GetDefaultWiredGateway().error().Text(), "gateway is empty");
}

TEST(Dedup, KeepsFirstOfEachAndDropsEmpty) {
  EXPECT_EQ(RemoveDuplicatesAndEmpty({"", "a", "b", "a", "", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(RemoveDuplicatesAndEmpty({}).empty());
}

TEST(Dhcp, RenewalSwitchesToBootpAndBackAndRefusesBadNames) {
  auto f = fakemac::FakeTools::Install();
  ASSERT_TRUE(f.ok()) << f.error().Text();
  // Nothing here uses the NetworkTest fixture: the fake tools only record the calls, so neither
  // root nor a real en0 is needed.
  EXPECT_TRUE(RefreshDHCP("en0").ok());
  auto calls = (*f)->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"set", "en0", "BOOTP"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"set", "en0", "DHCP"}));
  (*f)->ClearCalls();
  // The calls were cleared just before, so an empty list shows that the name was refused before a
  // tool was started.
  EXPECT_FALSE(RefreshDHCP("en0; reboot").ok());
  EXPECT_TRUE((*f)->Calls().empty());
}

}  // namespace
}  // namespace qv::system
