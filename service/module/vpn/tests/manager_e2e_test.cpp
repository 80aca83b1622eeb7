// The VPN manager end to end: the stand-in management server lists a
// gateway that runs wireguard-go and the stand-in gateway API in a network
// namespace; this process moves into the client namespace first, so the
// management stand-in it starts listens there too. The manager runs on a
// ManualClock: its handshake wait ends only by the handshake, and its
// periods pass when the test moves the clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../../wireguard/device/tests/handshake_fixture.h"
#include "../../../wireguard/e2e/netns_lab.h"
#include "qv/clock.h"
#include "qv/config/config.h"
#include "qv/dynstore/dynstore.h"
#include "qv/i18n/i18n.h"
#include "qv/net/sandbox.h"
#include "qv/paths.h"
#include "qv/system/system.h"
#include "qv/thread.h"
#include "qv/vpn/manager.h"
#include "qv/wireguard/noise_protocol.h"

namespace qv::vpn {
namespace {

namespace e2e = qv::wireguard::e2e;

// Waits for an event; the limit is only a safety net.
bool WaitFor(const std::function<bool()>& cond, int ms = 60000) {
  for (int i = 0; i < ms / 50 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return cond();
}

std::string ReadAll(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

// This process moves into the lab's client namespace and installs the
// working network tools into the shared sandbox.
void EnterClient(const e2e::Lab& lab) {
  int fd = ::open(("/var/run/netns/" + lab.A()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
  ::close(fd);
  auto& box = net::testing::SharedSandbox();
  box.Reset();
  config::SetVPNDomain("vpn.quorvane.test");
  ASSERT_EQ(e2e::Run(std::string(QV_MACNET_DIR) + "/install.sh " + box.tool_root).status, 0);
  std::ofstream(lab.dir() + "/resolv.conf") << "";
  ::setenv("QUORVANE_RESOLV_CONF", (lab.dir() + "/resolv.conf").c_str(), 1);
}

// As EnterClient, with the default route through the gateway namespace.
void EnterRoutedClient(const e2e::Lab& lab) {
  ASSERT_TRUE(lab.ok());
  ASSERT_NO_FATAL_FAILURE(EnterClient(lab));
  ASSERT_EQ(e2e::Run("ip route replace default via 192.168.77.2").status, 0);
}

// wireguard-go on 10.9.1.1/24 and the gateway API on `bind`:8443, in the
// lab's gateway namespace.
struct Gateway {
  e2e::Spawned wg, api;
  std::string log;
  bool ready = false;

  // `setting` is JSON merged into the gateway's settings (no single quotes).
  Gateway(const e2e::Lab& lab, const std::string& bind, const std::string& setting = "")
      : log(lab.dir() + "/gateway.log") {
    std::ofstream(log, std::ios::trunc).flush();  // the lab outlives a test: this gateway's lines only
    std::string wgif = lab.Unique("h14m");
    wg = e2e::Spawned(lab.InB("env WG_PROCESS_FOREGROUND=1 wireguard-go " + wgif));
    auto gw = e2e::GenKey();
    std::ofstream(lab.dir() + "/gw.key") << gw.priv;
    if (!WaitFor([&] { return e2e::Run(lab.InB("wg show " + wgif)).status == 0; })) return;
    if (e2e::Run(lab.InB("wg set " + wgif + " private-key " + lab.dir() + "/gw.key listen-port 51820")).status != 0 ||
        e2e::Run(lab.InB("ip addr add 10.9.1.1/24 dev " + wgif) + " && " + lab.InB("ip link set " + wgif + " up"))
                .status != 0)
      return;
    api = e2e::Spawned(lab.InB("/usr/bin/python3 " + std::string(QV_GATEWAY_API) + " --keep --dir " +
                               net::testing::SharedSandbox().server->CertDir() + " --bind " + bind +
                               " --port 8443 --wg " + wgif + " --pool 10.9.1 --psk --log " + log +
                               (setting.empty() ? "" : " --setting '" + setting + "'") + " </dev/null"));
    ready = api.WaitLine("{\"ready\"", std::chrono::seconds(10)) != "";
  }
};

// One lab for the whole program: the management stand-in starts in its
// client namespace with the first test and listens there for good, so every
// test runs in that namespace, in any order; the fixture takes away what a
// test added to it.
e2e::Lab& SharedLab() {
  static e2e::Lab lab;
  return lab;
}

class ManagerE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    const e2e::Lab& lab = SharedLab();
    const std::string a = "ip -n " + lab.A() + " ", b = "ip -n " + lab.B() + " ";
    // Each step may find nothing to take away.
    (void)e2e::Run(a + "route del default; " + a + "-6 route del default; " + a + "addr del fd77::1/64 dev " +
                   lab.Unique("qvva") + "; " + b + "addr del fd77::2/64 dev " + lab.Unique("qvvb") + "; " + b +
                   "addr del fd77::3/64 dev " + lab.Unique("qvvb") + "; " + lab.InB("nft delete table inet h14m") +
                   "; " + lab.InB("nft delete table inet h2hs") + "; true");
    ::unsetenv("QUORVANE_RESOLV_CONF");
  }
};

void ListGateway(const std::string& ip, int vpn_port = 51820) {
  net::testing::SharedSandbox().server->Reply(
      "/api/vpn/list", {{"json",
                         {{"code", 0},
                          {"data",
                           {{{"id", 1}, {"name", "gw1"}, {"ip", ip}, {"vpn_port", vpn_port}, {"api_port", 8443},
                             {"mode", 0}, {"timeout", 5}}}}}}});
}

TEST_F(ManagerE2E, ConnectReportChangeModeAndDisconnect) {
  std::string why = e2e::LabUnavailable({"wireguard-go", "wg", "ping"});
  if (!why.empty()) GTEST_SKIP() << why;
  e2e::Lab& lab = SharedLab();
  ASSERT_NO_FATAL_FAILURE(EnterRoutedClient(lab));
  auto& box = net::testing::SharedSandbox();
  Gateway gw(lab, "192.168.77.2");
  ASSERT_TRUE(gw.ready);
  std::string log = gw.log;
  ListGateway("192.168.77.2");
  ManualClock clock;
  ManagerOptions o(clock);
  Manager m(o);
  m.SetMode(0);
  net::Reply list = m.GetVpnList(true);
  ASSERT_TRUE(list.ok()) << list.err.Text();
  ASSERT_EQ(m.Read().AllNodes.size(), 1u);
  net::Reply r = m.Connect(-1, "", "zone");
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_TRUE(WaitFor([&] { return m.Read().Status == kConnected; }));
  std::string name;
  {
    auto v = m.Read();
    ASSERT_TRUE(v.ConnectedItem.has_value());
    EXPECT_FALSE(v.Info.PresharedKey.empty());
  }
  EXPECT_EQ(e2e::Run("ping -c 1 -W 3 10.9.1.1").status, 0) << "ping through the tunnel";
  std::string routes = e2e::Run("ip route").out;
  EXPECT_NE(routes.find("10.9.1.0/24 dev utun"), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.168.77.2 via 192.168.77.2"), std::string::npos) << routes;
  // Each step moves the clock one statistics period (and, in time, report
  // periods): the samples and reports come when their period has passed.
  EXPECT_TRUE(WaitFor([&] {
    clock.Advance(o.timings.stats_period);
    return m.Read().Stats.TxBytes > 0;
  }));
  EXPECT_TRUE(WaitFor([&] {
    clock.Advance(o.timings.stats_period);
    std::string text = ReadAll(log);
    size_t first = text.find("\\\"type\\\":\\\"100\\\"");
    return first != std::string::npos && text.find("\\\"type\\\":\\\"100\\\"", first + 1) != std::string::npos;
  })) << "a report at connect and another one period later:\n"
      << ReadAll(log);

  m.ChangeMode(1);
  routes = e2e::Run("ip route").out;
  EXPECT_NE(routes.find("0.0.0.0/1 dev utun"), std::string::npos) << routes;

  m.Close();
  EXPECT_EQ(m.Read().Status, kDisconnected);
  EXPECT_TRUE(WaitFor([&] { return ReadAll(log).find("\\\"type\\\":\\\"101\\\"") != std::string::npos; }));
  routes = e2e::Run("ip route").out;
  EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_NE(::access((box.root + "/vpn.conf").c_str(), F_OK), 0);
  ::unsetenv("QUORVANE_RESOLV_CONF");
}

// A gateway whose tunnel port nobody answers: the first-handshake wait runs
// on the manager's clock (an hour here), and only moving it ends the connect.
TEST_F(ManagerE2E, HandshakeWaitEndsOnTheManagersClock) {
  std::string why = e2e::LabUnavailable({"wireguard-go", "wg", "ping"});
  if (!why.empty()) GTEST_SKIP() << why;
  e2e::Lab& lab = SharedLab();
  ASSERT_NO_FATAL_FAILURE(EnterRoutedClient(lab));
  Gateway gw(lab, "192.168.77.2");
  ASSERT_TRUE(gw.ready);
  ListGateway("192.168.77.2", 51999);
  ManualClock clock;
  ManagerOptions o(clock);
  o.timings.handshake_wait = std::chrono::hours(1);
  Manager m(o);
  ASSERT_TRUE(m.GetVpnList(true).ok());
  net::Reply r;
  std::atomic<bool> done{false};
  std::thread connect([&] {
    r = m.Connect(1, "", "");
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] {
    clock.Advance(std::chrono::minutes(1));
    return done.load();
  }, 120000));
  connect.join();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.Text(), i18n::Value("vpn.handshake.timeout"));
  EXPECT_EQ(m.Read().Status, kDisconnected);
  EXPECT_EQ(e2e::Run("ip route").out.find("dev utun"), std::string::npos) << "the tunnel is gone";
  ::unsetenv("QUORVANE_RESOLV_CONF");
}

// A tunnel connected in Full and switched to Split gets the gateway's
// dynamic split domains: their routes and the DNS answers.
TEST_F(ManagerE2E, FullThenSplitAppliesDynamicDomains) {
  std::string why = e2e::LabUnavailable({"wireguard-go", "wg", "ping"});
  if (!why.empty()) GTEST_SKIP() << why;
  e2e::Lab& lab = SharedLab();
  ASSERT_NO_FATAL_FAILURE(EnterRoutedClient(lab));
  Gateway gw(lab, "192.168.77.2", R"({"vpn_dynamic_domain_route_split":{"intra.quorvane.test":["10.9.6.0/24"]}})");
  ASSERT_TRUE(gw.ready);
  ListGateway("192.168.77.2");

  ManualClock clock;
  Manager m{ManagerOptions(clock)};
  m.SetMode(1);
  ASSERT_TRUE(m.GetVpnList(true).ok());
  net::Reply r = m.Connect(-1, "", "zone");
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_TRUE(WaitFor([&] { return m.Read().Status == kConnected; }));
  std::string routes = e2e::Run("ip route").out;
  EXPECT_NE(routes.find("0.0.0.0/1 dev utun"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.9.6.0/24"), std::string::npos) << routes;

  m.ChangeMode(0);
  routes = e2e::Run("ip route").out;
  EXPECT_NE(routes.find("10.9.6.0/24 dev utun"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.9.1.0/24 dev utun"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  size_t at = routes.find("10.9.6.0/24 dev ");
  ASSERT_NE(at, std::string::npos);
  std::string tun = routes.substr(at + 16, routes.find_first_of(" \n", at + 16) - at - 16);
  auto dns = dynstore::GetValue("State:/Network/Service/" + tun + "/DNS");
  ASSERT_TRUE(dns.ok()) << dns.error().Text();
  EXPECT_NE(dns->dump().find("intra.quorvane.test"), std::string::npos) << dns->dump();
  m.Close();
  EXPECT_EQ(e2e::Run("ip route").out.find("10.9.6.0/24"), std::string::npos);
  ::unsetenv("QUORVANE_RESOLV_CONF");
}

}  // namespace
}  // namespace qv::vpn

namespace qv::vpn {
namespace {

// Packets the gateway namespace received for its API on `addr`.
int ApiPackets(const e2e::Lab& lab, const std::string& addr) {
  std::string out = e2e::Run(lab.InB("nft list chain inet h14m in")).out;
  size_t at = out.find("ip6 daddr " + addr + " ");
  if (at == std::string::npos || (at = out.find("packets ", at)) == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + 8);
}

// An IPv6-only client network: the gateway is listed by an IPv4 address that
// is unreachable here, and the resolver synthesises an IPv6 address for it
// (as a NAT64 network's would). The API and the tunnel go to the synthesised
// address; the tunnel parameters keep the listed one. After a change of the
// default route the address is resolved anew, for the reports and the
// tunnel's endpoint and protected route.
TEST_F(ManagerE2E, IPv6OnlyNetworkReachesTheGatewayByItsSynthesisedAddress) {
  std::string why = e2e::LabUnavailable({"wireguard-go", "wg", "ping", "nft"});
  if (!why.empty()) GTEST_SKIP() << why;
  e2e::Lab& lab = SharedLab();
  ASSERT_TRUE(lab.ok());
  std::string b = lab.Unique("qvvb");
  ASSERT_EQ(e2e::Run("ip -n " + lab.A() + " addr add fd77::1/64 dev " + lab.Unique("qvva") + " nodad && ip -n " +
                     lab.B() + " addr add fd77::2/64 dev " + b + " nodad && ip -n " + lab.B() + " addr add fd77::3/64 dev " +
                     b + " nodad && ip -n " + lab.A() + " -6 route add default via fd77::2")
                .status,
            0);
  ASSERT_EQ(e2e::Run(lab.InB("nft add table inet h14m") + " && " +
                     lab.InB("nft 'add chain inet h14m in { type filter hook input priority 0 ; }'") + " && " +
                     lab.InB("nft add rule inet h14m in ip6 daddr fd77::2 tcp dport 8443 counter") + " && " +
                     lab.InB("nft add rule inet h14m in ip6 daddr fd77::3 tcp dport 8443 counter"))
                .status,
            0);
  ASSERT_NO_FATAL_FAILURE(EnterClient(lab));
  static std::atomic<bool> moved;
  moved = false;  // also when the test runs again in this process
  system::ResolverOptions resolving;
  resolving.resolve = [](const std::string& name) {
    if (name != "198.51.100.7") return std::vector<std::string>{};
    return std::vector<std::string>{moved ? "fd77::3" : "fd77::2"};
  };
  const system::Resolver resolver(resolving);
  ASSERT_TRUE(resolver.IsIPv6Only());
  Gateway gw(lab, "::");
  ASSERT_TRUE(gw.ready);
  ListGateway("198.51.100.7");
  // Only the reports after a route event come when the clock moves.
  ManualClock clock;
  ManagerOptions o(clock);
  o.timings.report_period = std::chrono::hours(1);
  o.resolver = resolver;
  Manager m(o);
  m.SetMode(0);
  ASSERT_TRUE(m.GetVpnList(true).ok());
  EXPECT_LT(m.Read().AllNodes.at(0).TimeDelay, std::chrono::seconds(2)) << "the ping reached the gateway";
  net::Reply r = m.Connect(-1, "", "");
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_TRUE(WaitFor([&] { return m.Read().Status == kConnected; }));
  EXPECT_EQ(m.Read().Info.VPNServer, "198.51.100.7");
  EXPECT_EQ(e2e::Run("ping -c 1 -W 3 10.9.1.1").status, 0) << "ping through the tunnel";
  std::string v6 = e2e::Run("ip -6 route").out;
  EXPECT_NE(v6.find("fd77::2 via fd77::2"), std::string::npos) << "protected host route: " << v6;
  auto reports = [&] {
    std::string text = ReadAll(gw.log);
    int n = 0;
    for (size_t at = 0; (at = text.find("\\\"type\\\":\\\"100\\\"", at)) != std::string::npos; at++) n++;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return reports() == 1; }));
  EXPECT_GT(ApiPackets(lab, "fd77::2"), 0);
  EXPECT_EQ(ApiPackets(lab, "fd77::3"), 0);

  moved = true;
  ASSERT_EQ(e2e::Run("ip -6 route replace default via fd77::3").status, 0);
  EXPECT_TRUE(WaitFor([&] {
    clock.Advance(o.timings.delayed_report);
    return reports() >= 2;
  })) << "a report after the route change";
  EXPECT_GT(ApiPackets(lab, "fd77::3"), 0) << "the report went to the address resolved anew";
  EXPECT_TRUE(WaitFor([&] { return e2e::Run("ip -6 route").out.find("fd77::3 via fd77::3") != std::string::npos; }))
      << e2e::Run("ip -6 route").out;
  EXPECT_EQ(e2e::Run("ip -6 route").out.find("fd77::2 via"), std::string::npos);
  EXPECT_EQ(e2e::Run("ping -c 1 -W 3 10.9.1.1").status, 0) << "the tunnel follows to the new endpoint";
  m.Close();
  EXPECT_EQ(e2e::Run("ip -6 route").out.find("fd77::3 via"), std::string::npos);
  ::unsetenv("QUORVANE_RESOLV_CONF");
}

// Another tunnel device of the process finishes handshakes all through the
// manager's wait; the manager's own tunnel, whose gateway drops every
// datagram, never does: the wait runs out and the attempt fails.
TEST_F(ManagerE2E, HandshakeWaitIgnoresAnotherDevicesHandshake) {
  std::string why = e2e::LabUnavailable({"wireguard-go", "wg", "nft"});
  if (!why.empty()) GTEST_SKIP() << why;
  e2e::Lab& lab = SharedLab();
  ASSERT_NO_FATAL_FAILURE(EnterRoutedClient(lab));
  Gateway gw(lab, "192.168.77.2");
  ASSERT_TRUE(gw.ready);
  ASSERT_EQ(e2e::Run(lab.InB("nft add table inet h2hs") + " && " +
                     lab.InB("nft 'add chain inet h2hs in { type filter hook input priority 0 ; }'") + " && " +
                     lab.InB("nft add rule inet h2hs in udp dport 51820 drop"))
                .status,
            0);
  ListGateway("192.168.77.2");
  // The real clock: the wait must run out while the other device works.
  ManagerOptions o(qv::RealClock());
  o.timings.handshake_wait = std::chrono::milliseconds(3000);

  namespace wg = qv::wireguard;
  wg::InitProtocol("v1");
  auto a = wg::testing::MakeEngine(qv::RealClock());
  auto b = wg::testing::MakeEngine(qv::RealClock());
  ASSERT_TRUE(a && b);
  std::atomic<int> completed{0};
  a->events->Add([&](const char* name, const std::any&) {
    if (name == std::string_view(wg::kHandshakeComplete)) completed++;
  });
  auto peer_b = a->AddPeer(b->pub), peer_a = b->AddPeer(a->pub);
  ASSERT_TRUE(peer_a && peer_b);
  Context stop = Context::Background().Child();
  Thread other("other-device", [&] {
    // In memory, a initiating: each round ends in a completed handshake.
    for (int i = 0; i < 1200 && !stop.WaitFor(std::chrono::milliseconds(50)); i++) {
      auto ini = wg::CreateMessageInitiation(*a->dev, *peer_b);
      if (!ini.ok() || wg::ConsumeMessageInitiation(*b->dev, *ini) != peer_a) continue;
      auto res = wg::CreateMessageResponse(*b->dev, *peer_a);
      if (!res.ok() || !peer_a->BeginSymmetricSession().ok()) continue;
      if (wg::ConsumeMessageResponse(*a->dev, *res) == peer_b) (void)peer_b->BeginSymmetricSession();
    }
  });

  Manager m(o);
  m.SetMode(0);
  ASSERT_TRUE(m.GetVpnList(true).ok());
  net::Reply r = m.Connect(-1, "", "zone");
  int during = completed.load();
  stop.Cancel();
  other.Join();
  EXPECT_GT(during, 0) << "the other device finished handshakes during the wait";
  EXPECT_FALSE(r.ok()) << "connected without a handshake of its own";
  EXPECT_NE(m.Read().Status, kConnected);
  m.Close();
  ::unsetenv("QUORVANE_RESOLV_CONF");
}

}  // namespace
}  // namespace qv::vpn
