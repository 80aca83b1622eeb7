// The tunnel control: the texts it builds, and one tunnel against a real
// wireguard-go gateway in a network namespace (the test process itself moves
// into the client namespace).
#include "qv/vpn/tunnel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../../../wireguard/e2e/netns_lab.h"
#include "qv/dynstore/dynstore.h"
#include "qv/helper/base.h"
#include "qv/helper/exec.h"
#include "qv/helper/temp_dir.h"
#include "qv/paths.h"

namespace qv::vpn {
namespace {

namespace e2e = qv::wireguard::e2e;

const char* kKeyA = "mJ0j3xZUBcmnbY2yGXt1dDDyS9vhl/i5KGWgSdQ9NDc=";
const char* kKeyB = "CDDJXbn0YORKKyH2DUxD01zmo85jzCS+cZ7oKS6tslI=";

TEST(BuildRoutes, ExpandsDefaultRoutesAndOrdersProtectedRoutes) {
  VpnInfo info;
  info.VPNServer = "198.51.100.7";
  info.ServerList = {"198.51.100.8", "198.51.100.7", "2001:db8::9"};
  info.FullRoute = {"10.0.0.0/8", "0.0.0.0/0"};
  info.FullRouteV6 = {"::/0"};
  info.SplitRoute = {"10.1.0.0/16", "10.1.0.0/x", "/300"};
  info.SplitRouteV6 = {"fd00::/8"};
  info.DNS = "10.9.0.1";
  auto r = BuildRoutes(info);
  std::vector<Route> full = {{"10.0.0.0", 8, false}, {"0.0.0.0", 1, false}, {"128.0.0.0", 1, false},
                             {"::", 1, true},        {"8000::", 1, true}};
  EXPECT_EQ(r.full, full);
  std::vector<Route> prot = {{"198.51.100.7", 32, false}, {"198.51.100.8", 32, false}, {"2001:db8::9", 128, true}};
  EXPECT_EQ(r.protected_routes, prot);
  std::vector<Route> split = {{"10.1.0.0", 16, false}, {"fd00::", 8, true}};
  EXPECT_EQ(r.split, split) << "malformed prefixes are skipped";
  EXPECT_EQ(r.dns, std::vector<std::string>{"10.9.0.1"});
  info.BackupDNS = "10.9.0.2";
  EXPECT_EQ(BuildRoutes(info).dns.size(), 2u);
}

TEST(PeerConfigText, ChecksKeysAndEndpointFirst) {
  VpnInfo info;
  info.VPNServer = "2001:db8::1";
  info.VPNPort = 51820;
  info.PrivateKey = kKeyA;
  info.ServerPubilcKey = kKeyB;
  auto ep = EndpointText(info, nullptr);
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(*ep, "[2001:db8::1]:51820");
  auto text = PeerConfigText(info, *ep);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("preshared_key="), std::string::npos);
  EXPECT_NE(text->find("endpoint=[2001:db8::1]:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                       "persistent_keepalive_interval=25\n"),
            std::string::npos);
  info.PresharedKey = kKeyB;
  EXPECT_NE(PeerConfigText(info, *ep)->find("preshared_key="), std::string::npos);

  info.VPNServer = "gw.example";
  EXPECT_FALSE(EndpointText(info, nullptr).ok()) << "a host name is refused at connect";
  info.ServerPubilcKey = "c2hvcnQ=";
  EXPECT_FALSE(PeerConfigText(info, "192.0.2.1:1").ok()) << "a short key is refused at connect";
}

class TunnelLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::LabUnavailable({"wireguard-go", "wg", "ping"});
    if (!why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<e2e::Lab>();
    ASSERT_TRUE(lab_->ok());
    // This process becomes the client namespace.
    int fd = ::open(("/var/run/netns/" + lab_->A()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    ASSERT_EQ(e2e::Run("ip route add default via 192.168.77.2").status, 0);
    SetToolRoot(dir_.path() + "/tools");
    ASSERT_EQ(e2e::Run(std::string(QV_MACNET_DIR) + "/install.sh " + dir_.path() + "/tools").status, 0);
    helper::SetCurrentPath(dir_.path());
    std::ofstream(dir_.path() + "/resolv.conf") << "";
    ::setenv("QUORVANE_RESOLV_CONF", (dir_.path() + "/resolv.conf").c_str(), 1);

    gw_ = e2e::GenKey();
    client_ = e2e::GenKey();
    wgif_ = lab_->Unique("h14g");
    gateway_ = e2e::Spawned(lab_->InB("env WG_PROCESS_FOREGROUND=1 wireguard-go " + wgif_));
    std::ofstream(dir_.path() + "/gw.key") << gw_.priv;
    bool ready = false;
    for (int i = 0; i < 50 && !ready; i++) {
      ready = e2e::Run(lab_->InB("wg show " + wgif_)).status == 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready);
    ASSERT_EQ(e2e::Run(lab_->InB("wg set " + wgif_ + " private-key " + dir_.path() + "/gw.key listen-port 51820 peer " +
                                 client_.pub + " allowed-ips 10.9.0.2/32") +
                       " && " + lab_->InB("ip addr add 10.9.0.1/24 dev " + wgif_) + " && " +
                       lab_->InB("ip link set " + wgif_ + " up"))
                  .status,
              0);
  }
  void TearDown() override { ::unsetenv("QUORVANE_RESOLV_CONF"); }

  VpnInfo Info() {
    VpnInfo info;
    info.VPNServer = "192.168.77.2";
    info.VPNPort = 51820;
    info.ServerList = {"192.168.77.2"};
    info.ClientIp = "10.9.0.2";
    info.ClientIpMask = 24;
    info.DNS = "10.9.0.1";
    info.SplitRoute = {"10.9.0.0/24", "10.20.0.0/16"};
    info.FullRoute = {"0.0.0.0/0"};
    info.PrivateKey = client_.priv;
    info.ServerPubilcKey = gw_.pub;
    return info;
  }

  // Starts a tunnel, waits for its first handshake, lets `raise` hand it
  // events, and expects a renewed handshake after them.
  void ExpectRenewedAfter(const std::function<void(WireGuard&)>& raise) {
    auto wg = StartWireGuard(Info(), 0);
    ASSERT_TRUE(wg.ok()) << wg.error().Text();
    auto last = [&] { return (*wg)->GetStats().last_handshake_ns; };
    for (int i = 0; i < 100 && last() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t first = last();
    ASSERT_NE(first, 0);
    raise(**wg);
    for (int i = 0; i < 80 && last() == first; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(last(), first) << "a renewed handshake";
    (*wg)->Close();
  }

  helper::TempDir dir_{"qv-tunnel"};
  std::unique_ptr<e2e::Lab> lab_;
  e2e::KeyPair gw_, client_;
  std::string wgif_;
  e2e::Spawned gateway_;
};

TEST_F(TunnelLab, ConnectsToWireguardGoPingsAndTakesEverythingDown) {
  auto wg = StartWireGuard(Info(), 0);
  ASSERT_TRUE(wg.ok()) << wg.error().Text();
  std::string name = (*wg)->TunName();
  std::string routes = e2e::Run("ip route").out;
  EXPECT_NE(routes.find("10.20.0.0/16 dev " + name), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.168.77.2 via 192.168.77.2"), std::string::npos) << routes;
  EXPECT_EQ(e2e::Run("ping -c 1 -W 6 10.9.0.1").status, 0) << "ping through the tunnel";
  auto stats = (*wg)->GetStats();
  EXPECT_NE(stats.last_handshake_ns, 0);
  EXPECT_GT(stats.sent, 0u);
  EXPECT_GT(stats.received, 0u);

  ASSERT_TRUE((*wg)->ChangeMode(1).ok());
  routes = e2e::Run("ip route").out;
  EXPECT_NE(routes.find("0.0.0.0/1 dev " + name), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.20.0.0/16"), std::string::npos) << routes;

  (*wg)->Close();
  routes = e2e::Run("ip route").out;
  EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("192.168.77.2 via"), std::string::npos) << routes;
  EXPECT_NE(::access((dir_.path() + "/vpn.conf").c_str(), F_OK), 0);
}

// The engine sends one initiation in any 2 s. A route event right after the
// first handshake would have its renewed handshake (1 s later) refused by
// that rule; it is tried again past the window.
TEST_F(TunnelLab, RouteEventRightAfterAHandshakeStillRenewsIt) {
  ExpectRenewedAfter([](WireGuard& wg) { wg.OnEvent(wireguard::kRouteUp, {}); });  // as its route monitor reports one
}

// Threads of this process with the given name.
int Named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) n++;
  }
  return n;
}

// A flapping network's burst of route events is served by the tunnel's one
// reconnect worker: no thread per event, and the handshake is still renewed.
TEST_F(TunnelLab, RouteEventBurstSharesOneReconnectWorker) {
  ExpectRenewedAfter([](WireGuard& wg) {
    for (int i = 0; i < 1000; i++) wg.OnEvent(i % 2 ? wireguard::kRouteUp : wireguard::kNetworkUp, {});
    EXPECT_LE(Named("vpn-reconnect"), 1);
  });
  EXPECT_EQ(Named("vpn-reconnect"), 0);
}

TEST_F(TunnelLab, ConfigurationErrorsFailTheStartAtOnce) {
  VpnInfo bad = Info();
  bad.ServerPubilcKey = "not-a-key";
  auto t0 = std::chrono::steady_clock::now();
  auto wg = StartWireGuard(bad, 0);
  EXPECT_FALSE(wg.ok());
  bad = Info();
  bad.VPNServer = "gateway.example";
  EXPECT_FALSE(StartWireGuard(bad, 0).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(e2e::Run("ip route").out.find("10.20.0.0/16"), std::string::npos);
}

}  // namespace
}  // namespace qv::vpn
