// The tunnel configuration against the working tool stand-ins, in a network
// namespace of the test process's own (it vanishes with the process): a veth
// with a default gateway as the physical network, a TUN device as the tunnel.
#include "qv/vpn/tunc.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "qv/dynstore/dynstore.h"
#include "qv/helper/base.h"
#include "qv/helper/exec.h"
#include "qv/helper/temp_dir.h"
#include "qv/paths.h"
#include "qv/system/system.h"
#include "qv/vpn/repair_record.h"
#include "qv/wireguard/events.h"

namespace qv::vpn {
namespace {

// Gives the output only and drops the exit status; steps that must succeed call ExecShell and
// check ok() instead.
std::string Sh(const std::string& line) { return helper::ExecShell(line).output; }

// Each test gets a new network namespace and a new directory for tools, resolver file and repair
// record. The tests share the names qv0 and utun7 without clashing because the devices belong to
// the namespace.
class TuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // unshare moves the calling thread; commands and threads started from it later inherit the new
    // namespace.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(helper::ExecShell("ip link set lo up && ip link add qv0 type veth peer name qv1 && "
                                  "ip link set qv0 up && ip link set qv1 up && ip addr add 10.88.0.1/24 dev qv0 && "
                                  "ip route add default via 10.88.0.254 && ip tuntap add utun7 mode tun && "
                                  "ip link set utun7 up")
                    .ok());
    SetToolRoot(dir_.path() + "/tools");
    ASSERT_TRUE(helper::ExecShell(std::string(QV_MACNET_DIR) + "/install.sh " + dir_.path() + "/tools").ok());
    helper::SetCurrentPath(dir_.path());
    std::ofstream(dir_.path() + "/resolv.conf") << "nameserver 192.0.2.53\nnameserver 10.9.0.53\n";
    ::setenv("QUORVANE_RESOLV_CONF", (dir_.path() + "/resolv.conf").c_str(), 1);
    ASSERT_TRUE(dynstore::SetValue("State:/Network/Global/IPv4", {{"PrimaryService", "SVC-1"}}).ok());
    SetPrimaryDns({"192.168.1.1", "10.9.0.53"});
  }
  void TearDown() override { ::unsetenv("QUORVANE_RESOLV_CONF"); }

  void SetPrimaryDns(const std::vector<std::string>& servers) {
    ASSERT_TRUE(dynstore::SetValue("Setup:/Network/Service/SVC-1/DNS", {{"ServerAddresses", servers}}).ok());
  }
  // A missing key gives a null value, so is_null() means absent. Indexing that null gives null
  // again, and a comparison then fails without throwing.
  nlohmann::json Key(const std::string& key) {
    auto v = dynstore::GetValue(key);
    return v.ok() ? *v : nlohmann::json();
  }
  bool HasRecord() { return ::access((dir_.path() + "/vpn.conf").c_str(), F_OK) == 0; }

  // Despite the name it supplies routes for both modes; SetMode picks. The last three lists are
  // the protected, split and full routes. The domains hold a duplicate once the wildcard is cut,
  // one with spaces around it and one with a quote, so four entries come down to two. The two /1
  // routes together cover all of IPv4 and win over the default route, being more specific, without
  // replacing it.
  void SetupSplit(NativeTunc& t) {
    ASSERT_TRUE(t.Setup("utun7", "10.9.0.2", 24, "fd00:9::2/56", {"10.9.0.53"},
                        {"*.corp.example", "corp.example", " intra.example ", "bad\"domain"},
                        {{"203.0.113.5", 32, false}, {"198.51.100.0", 24, false}, {"2001:db8::5", 128, true}},
                        {{"10.20.0.0", 16, false}}, {{"0.0.0.0", 1, false}, {"128.0.0.0", 1, false}})
                    .ok());
  }

  helper::TempDir dir_{"qv-tunc"};
};

TEST_F(TuncTest, SplitThenFullThenCloseAppliesAndRemovesEverything) {
  NativeTunc t(std::make_shared<std::mutex>());
  SetupSplit(t);
  // The address is on the device after Setup alone, before a mode is chosen.
  EXPECT_NE(Sh("ip -6 addr show dev utun7").find("fd00:9::2/56"), std::string::npos);
  ASSERT_TRUE(t.SetMode(0).ok());

  std::string routes = Sh("ip route");
  EXPECT_NE(routes.find("203.0.113.5 via 10.88.0.254"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.51.100.0/24 via 10.88.0.254"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.9.0.53 dev utun7"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.20.0.0/16 dev utun7"), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.0.2.53 via 10.88.0.254"), std::string::npos) << "user DNS kept outside: " << routes;
  EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_EQ(Sh("ip -6 route").find("2001:db8::5"), std::string::npos) << "no IPv6 gateway, no IPv6 protected route";

  auto dns = Key("State:/Network/Service/utun7/DNS");
  // "*.corp.example" and "corp.example" become one entry, the spaces are trimmed, and the name
  // with a quote is dropped.
  EXPECT_EQ(dns["SupplementalMatchDomains"], nlohmann::json({"corp.example", "intra.example"}));
  EXPECT_EQ(dns["ServerAddresses"], nlohmann::json({"10.9.0.53"}));
  EXPECT_EQ(Key("State:/Network/Service/utun7/IPv6")["PrefixLength"], nlohmann::json({"56"}));
  EXPECT_EQ(Key("Setup:/Network/Service/SVC-1/DNS")["ServerAddresses"], nlohmann::json({"192.168.1.1", "10.9.0.53"}))
      << "split mode leaves the primary service alone";
  // The record exists while the tunnel is up, so that RepairNetwork has something to work from if
  // Close never runs.
  auto rec = LoadConfig(kRepairRecord);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->PrimaryServic, "SVC-1");
  EXPECT_EQ(rec->UserDns, std::vector<std::string>{"192.0.2.53"});

  // Switched without a Close between: SetMode has to take away the split routes and the user DNS
  // route itself.
  ASSERT_TRUE(t.SetMode(1).ok());
  routes = Sh("ip route");
  EXPECT_NE(routes.find("0.0.0.0/1 dev utun7"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev utun7"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.20.0.0/16"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("192.0.2.53"), std::string::npos) << "full mode protects no user DNS: " << routes;
  // The tunnel's server goes in front even though the list already ends with it, so it appears
  // twice until Close.
  EXPECT_EQ(Key("Setup:/Network/Service/SVC-1/DNS")["ServerAddresses"],
            nlohmann::json({"10.9.0.53", "192.168.1.1", "10.9.0.53"}));

  ASSERT_TRUE(t.Close().ok());
  routes = Sh("ip route");
  for (const char* gone : {"203.0.113.5", "198.51.100.0", "10.9.0.53", "0.0.0.0/1", "128.0.0.0/1"})
    EXPECT_EQ(routes.find(gone), std::string::npos) << gone << "\n" << routes;
  EXPECT_EQ(Key("Setup:/Network/Service/SVC-1/DNS")["ServerAddresses"], nlohmann::json({"192.168.1.1", "10.9.0.53"}))
      << "the server the user had before stays";
  EXPECT_TRUE(Key("State:/Network/Service/utun7/DNS").is_null());
  EXPECT_TRUE(Key("State:/Network/Service/utun7").is_null());
  EXPECT_FALSE(HasRecord());
}

TEST_F(TuncTest, WildcardDomainSendsAllNamesThroughTunnelAndEmptyPrimaryWritesNothing) {
  // An empty object replaces the one from SetUp, so there is no PrimaryService to find.
  ASSERT_TRUE(dynstore::SetValue("State:/Network/Global/IPv4", nlohmann::json::object()).ok());
  NativeTunc t(std::make_shared<std::mutex>());
  ASSERT_TRUE(t.Setup("utun7", "10.9.0.2", 24, "", {"10.9.0.53"}, {"intra.example", "*."}, {}, {}, {}).ok());
  ASSERT_TRUE(t.SetMode(0).ok());
  // The bare wildcard takes over the whole list; intra.example is no longer named beside it.
  EXPECT_EQ(Key("State:/Network/Service/utun7/DNS")["SupplementalMatchDomains"], nlohmann::json({""}));
  EXPECT_TRUE(Key("Setup:/Network/Service/utun7/DNS").is_null());
  EXPECT_TRUE(Key("Setup:/Network/Service//DNS").is_null()) << "no key under an empty service id";
  ASSERT_TRUE(t.Close().ok());
  // Checked again because Close also touches the primary service's DNS and could create the key
  // while restoring it.
  EXPECT_TRUE(Key("Setup:/Network/Service//DNS").is_null());
}

TEST_F(TuncTest, RouteMonitorFollowsTheDefaultGateway) {
  // Declared outside the block below so that they outlive the tunnel whose handler counts into
  // them; atomic because the handler can run while this thread polls.
  std::atomic<int> up{0}, down{0};
  auto events = [&](const char* name, const std::any&) {
    // The string_view makes this compare the text; two plain char pointers would compare
    // addresses.
    if (name == std::string_view(wireguard::kRouteUp)) up++;
    if (name == std::string_view(wireguard::kRouteDown)) down++;
  };
  // Each route event runs the tool stand-ins, slow on a loaded machine.
  auto wait_for = [](const std::function<bool()>& cond) {
    // 400 rounds of 50 ms allow 20 seconds plus the time cond itself takes. cond runs once more at
    // the end, so it must bear repeating.
    for (int i = 0; i < 400 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return cond();
  };
  {
    NativeTunc t(std::make_shared<std::mutex>(), events);
    SetupSplit(t);
    ASSERT_TRUE(t.SetMode(0).ok());
    // ip prints nothing when it succeeds, so the empty output stands in for the status that Sh
    // drops.
    ASSERT_EQ(Sh("ip route replace default via 10.88.0.253"), "");
    EXPECT_TRUE(wait_for([&] { return up.load() > 0; }));
    // The event and the moved route are awaited separately: seeing the event does not prove that
    // the protected route already has its new gateway.
    EXPECT_TRUE(wait_for([&] { return Sh("ip route").find("203.0.113.5 via 10.88.0.253") != std::string::npos; }))
        << Sh("ip route");
    ASSERT_EQ(Sh("ip route del default"), "");
    EXPECT_TRUE(wait_for([&] { return down.load() > 0; }));
    // With no default gateway left, the tunnel's own split routes are withdrawn too, not just the
    // protected ones.
    EXPECT_TRUE(wait_for([&] { return Sh("ip route").find("10.20.0.0/16") == std::string::npos; })) << Sh("ip route");
    // Close must still succeed when its routes are already gone.
    ASSERT_TRUE(t.Close().ok());
  }
}

// On an IPv6-only network (the namespace loses its IPv4 default route) the
// gateway's protected route takes the synthesised address as a host route;
// IPv4 protected routes have no gateway left and are skipped.
TEST_F(TuncTest, IPv6OnlyNetworkProtectsTheSynthesisedGatewayAddress) {
  // nodad skips duplicate address detection, so the address is usable at once and the route can be
  // added in the same command line.
  ASSERT_TRUE(helper::ExecShell("ip addr add fd88::1/64 dev qv0 nodad && ip -6 route add default via fd88::fe && "
                                "ip route del default")
                  .ok());
  system::ResolverOptions o;
  // The last 32 bits hold the IPv4 address: cb.00.71.05 in hex is 203.0.113.5. Other names get no
  // answer, so no other route can be given a synthesised address.
  o.resolve = [](const std::string& name) {
    return name == "203.0.113.5" ? std::vector<std::string>{"64:ff9b::cb00:7105"} : std::vector<std::string>{};
  };
  const system::Resolver resolver(o);
  // A precondition: on a network taken for dual-stack, the checks below would not exercise the
  // synthesised address.
  ASSERT_TRUE(resolver.IsIPv6Only());
  NativeTunc t(std::make_shared<std::mutex>(), {}, resolver);
  SetupSplit(t);
  ASSERT_TRUE(t.SetMode(1).ok());
  std::string v6 = Sh("ip -6 route");
  EXPECT_NE(v6.find("64:ff9b::cb00:7105 via fd88::fe"), std::string::npos) << v6;
  EXPECT_EQ(v6.find("64:ff9b::/32"), std::string::npos) << "a host route, not the whole prefix: " << v6;
  // The same route is skipped in the split test above, where there is no IPv6 gateway; here there
  // is one.
  EXPECT_NE(v6.find("2001:db8::5 via fd88::fe"), std::string::npos) << v6;
  EXPECT_EQ(Sh("ip route").find("203.0.113.5"), std::string::npos);
  ASSERT_TRUE(t.Close().ok());
  v6 = Sh("ip -6 route");
  EXPECT_EQ(v6.find("64:ff9b::"), std::string::npos) << v6;
  EXPECT_EQ(v6.find("2001:db8::5"), std::string::npos) << v6;

  // After a crash the repair removes the synthesised route too.
  {
    // Leaving the block without Close stands for the crash: the destructor leaves routes and
    // record in place.
    NativeTunc crashed(std::make_shared<std::mutex>(), {}, resolver);
    SetupSplit(crashed);
    ASSERT_TRUE(crashed.SetMode(1).ok());
  }
  // The kernel drops the routes on utun7 along with the device, so what remains for the repair is
  // what went through qv0.
  ASSERT_TRUE(helper::ExecShell("ip link del utun7").ok());
  // Without this check the test would also pass if the route had never been left behind.
  ASSERT_NE(Sh("ip -6 route").find("64:ff9b::cb00:7105"), std::string::npos);
  RepairNetwork();
  v6 = Sh("ip -6 route");
  EXPECT_EQ(v6.find("64:ff9b::"), std::string::npos) << v6;
  EXPECT_EQ(v6.find("2001:db8::5"), std::string::npos) << v6;
  EXPECT_FALSE(HasRecord());
}

TEST_F(TuncTest, RepairUndoesACrashedRunAndLeavesBadRecordsAlone) {
  {
    NativeTunc t(std::make_shared<std::mutex>());
    SetupSplit(t);
    ASSERT_TRUE(t.SetMode(1).ok());
  }  // no Close: the run "crashed" with everything applied
  ASSERT_TRUE(HasRecord());
  ASSERT_TRUE(helper::ExecShell("ip link del utun7").ok());
  ASSERT_NE(Sh("ip route").find("203.0.113.5"), std::string::npos);

  // The repair works from the record alone; no NativeTunc exists any more and the tunnel device is
  // gone.
  RepairNetwork();
  std::string routes = Sh("ip route");
  EXPECT_EQ(routes.find("203.0.113.5"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("198.51.100.0"), std::string::npos) << routes;
  EXPECT_EQ(Key("Setup:/Network/Service/SVC-1/DNS")["ServerAddresses"], nlohmann::json({"192.168.1.1", "10.9.0.53"}));
  EXPECT_TRUE(Key("State:/Network/Service/utun7/DNS").is_null());
  EXPECT_FALSE(HasRecord());

  // The first text is not JSON; the second is, but its tunnel name is not a valid one. Neither may
  // be acted on.
  for (const char* bad : {"{not json", R"({"Mode":1,"TunName":"utun1; reboot","PrimaryServic":""})"}) {
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // the repair reads it.
    std::ofstream(dir_.path() + "/vpn.conf") << bad;
    RepairNetwork();
    std::stringstream now;
    now << std::ifstream(dir_.path() + "/vpn.conf").rdbuf();
    // The file must stay byte for byte as it was, neither deleted nor rewritten.
    EXPECT_EQ(now.str(), bad);
  }
}

}  // namespace
}  // namespace qv::vpn
