// The wired-link watch against a real gateway in a namespace of the test's
// own, dropped by nft. Needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "qv/fakemac/fakemac.h"
#include "qv/utils/ping.h"
#include "qv/system/gateway_watch.h"

namespace qv::system {
namespace {

bool Sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// A named namespace for the gateway; deleted when the test ends.
struct PeerNamespace {
  std::string name = "qvgw" + std::to_string(::getpid());
  ~PeerNamespace() { (void)Sh("ip netns del " + name + " 2>/dev/null"); }
};

size_t IpconfigCalls(const fakemac::FakeTools& fake) {
  size_t n = 0;
  for (auto& c : fake.Calls()) n += c.tool == "ipconfig";
  return n;
}

TEST(GatewayWatchNetns, ThirdFailedPingRenewsTheLeaseOnce) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto fake = fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok()) << fake.error().Text();
  ASSERT_TRUE(Sh("bash " + fakemac::FakeTools::SourceDir() + "/../macnet/install.sh " + (*fake)->Root()));
  PeerNamespace gw;
  ASSERT_TRUE(Sh("ip netns add " + gw.name + " && ip link set lo up && ip link add qv0 type veth peer name qv1"
                 " && ip link set qv1 netns " + gw.name + " && ip addr add 10.1.0.5/24 dev qv0 && ip link set qv0 up"
                 " && ip -n " + gw.name + " addr add 10.1.0.1/24 dev qv1 && ip -n " + gw.name + " link set qv1 up"
                 " && ip route add default via 10.1.0.1"));
  GatewayWatch::Options o;
  o.ping = [](const std::string& address) {
    auto r = ping::SendPing(address, 1000, 16);
    return std::make_pair(std::chrono::milliseconds(r.ms), r.err);
  };
  GatewayWatch w(o);
  // The gateway answers (the first echo may wait for neighbour discovery).
  for (int i = 0; i < 20 && !(w.Step(true), w.Failures() == 0); i++) {
  }
  ASSERT_EQ(w.Failures(), 0);
  (*fake)->ClearCalls();

  ASSERT_TRUE(Sh("nft add table inet qvwatch && nft add chain inet qvwatch out '{ type filter hook output priority 0; }'"
                 " && nft add rule inet qvwatch out ip daddr 10.1.0.1 icmp type echo-request drop"));
  EXPECT_FALSE(w.Step(true));
  EXPECT_FALSE(w.Step(true));
  EXPECT_EQ(IpconfigCalls(**fake), 0u);
  EXPECT_TRUE(w.Step(true));  // the third failure in a row
  auto calls = (*fake)->Calls();
  ASSERT_EQ(IpconfigCalls(**fake), 2u);
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"set", "qv0", "DHCP"}));
  EXPECT_FALSE(w.Step(true));  // the same run of failures: no second renewal
  EXPECT_EQ(IpconfigCalls(**fake), 2u);
  EXPECT_EQ(w.Failures(), 4);

  EXPECT_FALSE(w.Step(false));  // the server's switch off clears the count
  EXPECT_EQ(w.Failures(), 0);
  ASSERT_TRUE(Sh("nft delete table inet qvwatch"));
  EXPECT_FALSE(w.Step(true));
  EXPECT_EQ(w.Failures(), 0);

  // A default route that is not wired leaves the count alone.
  GatewayWatch::Options down = o;
  down.gateway = [] { return Result<std::pair<std::string, std::string>>(Error("default is not wired")); };
  GatewayWatch idle(down);
  EXPECT_FALSE(idle.Step(true));
  EXPECT_EQ(idle.Failures(), 0);
}

}  // namespace
}  // namespace qv::system
