// Each test runs in a network namespace of its own (its process unshares
// one; it vanishes with the process): real links, real routes, a real
// dnsmasq. Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "qv/dynstore/dynstore.h"
#include "qv/fakemac/fakemac.h"
#include "qv/it_tools/it_tools.h"
#include "qv/process/process.h"

namespace qv::it_tools {
namespace {

using nlohmann::json;

bool Sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// A tool root with the working network stand-ins, in a namespace of its own.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // unshare moves the calling thread into the new namespace; threads and child processes started
    // afterwards inherit it, so the commands run by Sh and the servers below land there too.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto f = fakemac::FakeTools::Install();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = std::move(*f);
    ASSERT_TRUE(Sh("bash " + fakemac::FakeTools::SourceDir() + "/../macnet/install.sh " + fake_->Root()));
    ASSERT_TRUE(Sh("ip link set lo up"));
  }
  void Put(const std::string& key, const json& v) { ASSERT_TRUE(dynstore::SetValue(key, v).ok()); }
  std::unique_ptr<fakemac::FakeTools> fake_;
};

// Five services are configured in the order T, W, E, N, X, but three rows come out, as E, W, T:
// status decides the order, and services without a usable device name are left out.
TEST_F(NetnsTest, InterfacesOfTheServicesSortedByStatus) {
  // qv0 and qv1 are the two ends of one pair, so neither has a carrier until both are up.
  // addr_gen_mode=1 keeps the kernel from adding its own link-local address, which leaves fe80::99
  // as the one address on qv1. The default route comes last because its gateway must first be
  // reachable through qv0.
  ASSERT_TRUE(Sh("ip link add qv0 type veth peer name qv1 && ip tuntap add utun3 mode tun"
                 " && sysctl -qw net.ipv6.conf.qv1.addr_gen_mode=1"
                 " && ip addr add 10.1.0.2/24 dev qv0 && ip -6 addr add fe80::99/64 dev qv1 nodad"
                 " && ip link set qv0 up && ip link set qv1 up && ip route add default via 10.1.0.1"));
  Put("Setup:/Network/Global/IPv4", {{"ServiceOrder", {"T", "W", "E", "N", "X"}}});
  Put("Setup:/Network/Service/T", {{"UserDefinedName", "VPN"}});
  Put("Setup:/Network/Service/T/Interface", {{"DeviceName", "utun3"}});
  // W has no name of its own, so its row takes the interface's "Wi-Fi"; E below has both and shows
  // "Ethernet", not "Thunderbolt".
  Put("Setup:/Network/Service/W/Interface", {{"DeviceName", "qv1"}, {"UserDefinedName", "Wi-Fi"}});
  Put("Setup:/Network/Service/W/IPv4", {{"ConfigMethod", "DHCP"}});
  Put("State:/Network/Service/W/IPv4", {{"Router", "10.2.0.1"}});
  Put("State:/Network/Service/W/DNS", {{"ServerAddresses", {"10.2.0.53"}}});
  Put("Setup:/Network/Service/E", {{"UserDefinedName", "Ethernet"}});
  Put("Setup:/Network/Service/E/Interface", {{"DeviceName", "qv0"}, {"UserDefinedName", "Thunderbolt"}});
  Put("Setup:/Network/Service/E/IPv4", {{"ConfigMethod", "Manual"}, {"Router", "10.1.0.1"}});
  Put("State:/Network/Service/E/IPv4", {{"Router", "10.1.0.254"}});
  Put("Setup:/Network/Service/E/DNS", {{"ServerAddresses", {"10.1.0.53"}}});
  Put("State:/Network/Service/E/DNS", {{"ServerAddresses", {"10.1.0.99"}}});
  Put("Setup:/Network/Service/N", {{"UserDefinedName", "No device"}});
  Put("Setup:/Network/Service/X/Interface", {{"DeviceName", "qv0;id"}});

  InterfacesOptions o;
  o.wifi = [] { return std::map<std::string, WiFiFacts>{{"qv1", {"Office", -60, "WPA2 Personal"}}}; };
  auto rows = GetInterfaces(o);
  ASSERT_EQ(rows.size(), 3u);
  const Interface& e = rows[0];
  EXPECT_EQ(e.Name, "Ethernet");
  // The default route runs through qv0, hence 0; qv1 is up without it and gets 1; utun3 was never
  // brought up and gets 2.
  EXPECT_EQ(e.Status, 0);
  EXPECT_EQ(e.Type, 1);
  EXPECT_EQ(e.Ipv4, std::vector<std::string>{"10.1.0.2"});
  // The kernel picks the address, so the test checks its length alone: six hex pairs and five
  // colons.
  EXPECT_EQ(e.Mac.size(), 17u);
  EXPECT_EQ(e.Gateway, "10.1.0.1");
  EXPECT_EQ(e.Dns, std::vector<std::string>{"10.1.0.53"});
  EXPECT_FALSE(e.Dhcp);
  const Interface& w = rows[1];
  EXPECT_EQ(w.Name, "Wi-Fi");
  EXPECT_EQ(w.Status, 1);
  EXPECT_TRUE(w.Ipv4.empty());
  EXPECT_EQ(w.Ipv6, std::vector<std::string>{"fe80::99"});
  EXPECT_EQ(w.Type, 0);
  EXPECT_EQ(w.Ssid, "Office");
  EXPECT_EQ(w.Signal, 2);
  EXPECT_EQ(w.Auth, "WPA2 Personal");
  EXPECT_EQ(w.Gateway, "10.2.0.1");
  EXPECT_EQ(w.Dns, std::vector<std::string>{"10.2.0.53"});
  EXPECT_TRUE(w.Dhcp);
  const Interface& t = rows[2];
  EXPECT_EQ(t.Name, "VPN");
  EXPECT_EQ(t.Status, 2);
  EXPECT_TRUE(t.Mac.empty());
  EXPECT_TRUE(t.Ipv4.empty() && t.Ipv6.empty());
  // The malformed device name never reached a tool.
  for (auto& c : fake_->Calls()) EXPECT_NE(c.args.back(), "qv0;id");

  auto routes = GetRoutingTable();
  ASSERT_FALSE(routes.empty());
  EXPECT_EQ(routes[0], (Route{"default", "0.0.0.0", "10.1.0.1", "qv0"}));
  bool subnet = false;
  for (auto& r : routes) subnet |= r.Destination == "10.1.0.0" && r.Netmask == "255.255.255.0" && r.Interface == "qv0";
  EXPECT_TRUE(subnet);
}

// Answers every query on addr:53 with the same bytes, until stopped.
class GarbageServer {
 public:
  explicit GarbageServer(const char* addr) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // Started last, once the socket and the flags are set. It runs even after a failed bind, so
    // the caller has to check ok().
    thread_ = std::thread([this] { Loop(); });
  }
  ~GarbageServer() {
    // The order matters: stop, join, then close, so that the loop never polls a closed descriptor.
    // An idle loop sees the flag after at most about one 50 ms poll.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void Loop() {
    char buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A DNS message opens with a two-byte id, which the reply copies so that it matches the
      // query; a shorter datagram has none to copy. The reply is 11 bytes long, one short of a DNS
      // header.
      if (n < 2) continue;
      // Same id, then junk that is no DNS message.
      char reply[] = {buf[0], buf[1], '\x81', '\x80', 'g', 'a', 'r', 'b', 'a', 'g', 'e'};
      (void)::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(NetnsTest, LookupThroughOneServer) {
  // One address for each kind of server: .1 dnsmasq, .2 silent, .3 without a listener, .4 garbage.
  ASSERT_TRUE(Sh("for i in 1 2 3 4; do ip addr add 10.53.0.$i/32 dev lo || exit 1; done"));
  process::Command dnsmasq;
  dnsmasq.program = "/usr/sbin/dnsmasq";
  // --bind-interfaces keeps dnsmasq off the wildcard address, which would take port 53 from the
  // two other servers. With no upstream and no hosts file, its answers for site.test come from the
  // --address options.
  dnsmasq.args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                  "--listen-address=10.53.0.1", "--port=53", "--user=root", "--pid-file=" + fake_->Root() + "/dns.pid",
                  "--address=/site.test/10.9.9.9", "--address=/site.test/fd00::9"};
  dnsmasq.out = process::Output::kDiscard;
  auto child = process::Start(dnsmasq);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // The silent server takes the query and never answers.
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, "10.53.0.2", &sa.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  GarbageServer garbage("10.53.0.4");
  ASSERT_TRUE(garbage.ok());

  Result<std::vector<std::string>> got = Error("not yet");
  // Up to 100 tries with 50 ms after each failure: about five seconds of patience, plus the time
  // of the lookups themselves.
  for (int i = 0; i < 100 && !got.ok(); i++) {  // dnsmasq binds in its own time
    got = LookupHost("site.test", "10.53.0.1");
    if (!got.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector<std::string>{"10.9.9.9", "fd00::9"}));

  struct Case {
    const char* host;
    const char* server;
  } failing[] = {
      {"other.test", "10.53.0.1"},  // no such name
      {"site.test", "10.53.0.2"},   // silent: the deadline ends it
      {"site.test", "10.53.0.3"},   // nothing listens
      {"site.test", "10.53.0.4"},   // garbage
      {"site.test", "not-an-address"},
      {"site.test", ""},
  };
  for (auto& c : failing) {
    auto r = LookupHost(c.host, c.server);
    EXPECT_FALSE(r.ok()) << c.host << " @" << c.server;
  }
  // A cancelled context ends a lookup at once.
  Context ctx = Context::Background().Child();
  ctx.Cancel();
  // Cancelled before the call and aimed at the silent server, so no reply can make it succeed.
  auto r = LookupHost("site.test", "10.53.0.2", std::chrono::milliseconds(2000), ctx);
  EXPECT_FALSE(r.ok());
  ::close(silent);
}

}  // namespace
}  // namespace qv::it_tools
