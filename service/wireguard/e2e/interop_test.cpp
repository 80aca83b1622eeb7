// The engine (wgdriver) against wireguard-go, over a veth pair between two
// namespaces this test makes and removes. QV_WG_GO names the wireguard-go
// program (default: Debian's, found on the path), so the same tests run
// against another build of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "netns_lab.h"

namespace qv::wireguard::e2e {
namespace {

using namespace std::chrono_literals;

// How long a helper process may take to say it is ready. Only a safety net
// (ten times a quiet machine and more): the waits end with the line.
constexpr auto kReadyLimit = 60s;

constexpr const char* kTunnelA = "10.77.0.1";
constexpr const char* kTunnelB = "10.77.0.2";

// The wireguard-go program the tests run.
std::string GoProgram() {
  const char* p = std::getenv("QV_WG_GO");
  return p != nullptr && *p != '\0' ? p : "wireguard-go";
}

// wireguard-go in namespace b, listening on 51820, tunnel address 10.77.0.2.
class GoPeer {
 public:
  GoPeer(const Lab& lab, const KeyPair& own, const KeyPair& engine) : lab_(lab) {
    ifname_ = lab.Unique("qvg");
    proc_ = Spawned(lab.InB(GoProgram() + " -f " + ifname_));
    // The interface appears once wireguard-go has its socket.
    for (int i = 0; i < 50 && Run(lab.InB("ip link show " + ifname_)).status != 0; ++i) usleep(100000);
    std::string keyFile = lab.dir() + "/go.key";
    std::ofstream(keyFile) << own.priv << "\n";
    RunResult r = Run(lab.InB("wg set " + ifname_ + " private-key " + keyFile + " listen-port 51820 peer " + engine.pub +
                              " allowed-ips 10.77.0.1/32,fd77::1/128") +
                      " && ip -n " + lab.B() + " addr add " + kTunnelB + "/24 dev " + ifname_ + " && ip -n " + lab.B() +
                      " addr add fd77::2/64 dev " + ifname_ + " nodad && ip -n " + lab.B() +
                      " link set " + ifname_ + " mtu 1420 up");
    ok_ = r.status == 0;
    if (!ok_) error_ = r.out;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& ifname() const { return ifname_; }

 private:
  [[maybe_unused]] const Lab& lab_;
  std::string ifname_, error_;
  Spawned proc_;
  bool ok_ = false;
};

// The engine in namespace a with one peer, the gateway.
class Engine {
 public:
  Engine(const Lab& lab, const KeyPair& own, const KeyPair& gateway, const std::string& endpoint, int mode,
         const std::string& extra = "") {
    std::string cfg = lab.dir() + "/engine" + std::to_string(mode) + ".conf";
    std::ofstream(cfg) << "set=1\nprivate_key=" << KeyHex(own.priv) << "\nreplace_peers=true\npublic_key="
                       << KeyHex(gateway.pub) << "\nendpoint=" << endpoint
                       << "\nreplace_allowed_ips=true\nallowed_ip=10.77.0.0/24\nallowed_ip=fd77::/64\npersistent_keepalive_interval=25\n\n";
    proc_ = Spawned(lab.InA(std::string(WGDRIVER) + " --config " + cfg + " --mode " + std::to_string(mode) + extra + " 2>&1"));
    std::string line = proc_.WaitLine("TUN ", kReadyLimit);
    if (line.empty()) return;
    ifname_ = line.substr(4);
    ok_ = Run("ip -n " + lab.A() + " addr add " + kTunnelA + "/24 dev " + ifname_ + " && ip -n " + lab.A() +
              " addr add fd77::1/64 dev " + ifname_ + " nodad && ip -n " + lab.A() + " link set " + ifname_ + " up")
              .status == 0;
  }
  // A sanitizer build of the driver reports into its output.
  ~Engine() {
    proc_.Stop();
    EXPECT_EQ(proc_.Output().find("Sanitizer"), std::string::npos) << proc_.Output();
    EXPECT_NE(proc_.Output().find("CLOSED"), std::string::npos) << "the engine closes on SIGTERM";
  }
  bool ok() const { return ok_; }
  const std::string& ifname() const { return ifname_; }
  int Count(const std::string& line) {
    const std::string& out = proc_.Output();
    int n = 0;
    for (size_t pos = 0; (pos = out.find(line + "\n", pos)) != std::string::npos; pos += line.size()) ++n;
    return n;
  }
  Spawned& proc() { return proc_; }

 private:
  Spawned proc_;
  std::string ifname_;
  bool ok_ = false;
};

// The namespaces with wireguard-go configured for the engine's key.
struct GoLab {
  Lab lab;
  KeyPair engineKey = GenKey(), goKey = GenKey();
  std::unique_ptr<GoPeer> gateway;
  std::string error;
  bool Ready() {
    if (!lab.ok()) {
      error = "no namespaces";
      return false;
    }
    gateway = std::make_unique<GoPeer>(lab, goKey, engineKey);
    error = gateway->error();
    return gateway->ok();
  }
};

#define SKIP_UNLESS_LAB(...)                                            \
  do {                                                                  \
    std::string why = LabUnavailable({__VA_ARGS__});                    \
    if (!why.empty()) GTEST_SKIP() << why;                              \
  } while (0)

bool Ping(const Lab& lab, int count = 3) {
  return Run(lab.InA("ping -c " + std::to_string(count) + " -i 0.2 -W 2 " + kTunnelB), 30).status == 0;
}

TEST(Interop, UdpWithWireguardGoPingIperfAndOrder) {
  SKIP_UNLESS_LAB(GoProgram(), "wg", "ip", "ping", "python3");
  GoLab setup;
  ASSERT_TRUE(setup.Ready()) << setup.error;
  Lab& lab = setup.lab;
  const KeyPair &engineKey = setup.engineKey, &goKey = setup.goKey;
  Engine engine(lab, engineKey, goKey, "192.168.77.2:51820", 0, " --workers 8");
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(engine.ifname().rfind("utun", 0), 0u);

  ASSERT_TRUE(Ping(lab)) << engine.proc().Output();
  // A loaded machine may answer an initiation late and see a second
  // handshake: that is no fault, having none is.
  EXPECT_GE(engine.Count("EVENT WireGuardHandshakeComplete"), 1);
  RunResult v6 = e2e::Run(lab.InA("ping -6 -c 3 -i 0.2 -W 2 fd77::2"));
  EXPECT_EQ(v6.status, 0) << v6.out;

  // Sequence-numbered datagrams leave in the order they were sent, whichever
  // of the workers sealed or opened them.
  std::string sink = lab.dir() + "/seq.txt";
  Spawned receiver(lab.InB("python3 -c \"import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                           "s.setsockopt(socket.SOL_SOCKET,33,1<<22)\ns.bind(('10.77.0.2',9999))\ns.settimeout(30)\nf=open('" + sink + "','w')\nprint('READY',flush=True)\n"
                           "try:\n  while True:\n    d,_=s.recvfrom(2000)\n    s.settimeout(3)\n"
                           "    f.write(d[:8].decode()+'\\\\n')\n"
                           "except socket.timeout:\n  pass\nf.close()\nprint('DONE',flush=True)\""));
  ASSERT_FALSE(receiver.WaitLine("READY", kReadyLimit).empty());
  ASSERT_EQ(e2e::Run(lab.InA("python3 -c \"import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                        "for i in range(5000):\n  s.sendto(b'%08d' % i + bytes(600),('10.77.0.2',9999))\n"
                        "  i % 32 == 31 and time.sleep(0.002)\"")).status, 0);
  ASSERT_FALSE(receiver.WaitLine("DONE", 40s).empty());
  std::ifstream in(sink);
  std::vector<int> seq;
  for (std::string l; std::getline(in, l);) seq.push_back(std::stoi(l));
  // Some loss is allowed (a loaded machine drops datagrams at either
  // socket), reordering is not. 33 is SO_RCVBUFFORCE: room for a slow reader.
  EXPECT_GT(seq.size(), 2000u);
  EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
  EXPECT_EQ(std::adjacent_find(seq.begin(), seq.end()), seq.end());

  if (HaveTool("iperf3")) {
    Spawned server(lab.InB("iperf3 -s -1 -B 10.77.0.2"));
    usleep(500000);
    RunResult r = e2e::Run(lab.InA("iperf3 -c 10.77.0.2 -t 2"), 30);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  EXPECT_GE(engine.Count("EVENT WireGuardHandshakeComplete"), 1);
}

}  // namespace
}  // namespace qv::wireguard::e2e

namespace qv::wireguard::e2e {
namespace {

TEST(Interop, TcpThroughRelayToWireguardGo) {
  SKIP_UNLESS_LAB(GoProgram(), "wg", "ip", "ping");
  GoLab setup;
  ASSERT_TRUE(setup.Ready()) << setup.error;
  Lab& lab = setup.lab;
  const KeyPair &engineKey = setup.engineKey, &goKey = setup.goKey;
  Spawned relay(lab.InB(std::string(WGRELAY) + " --listen 192.168.77.2:51821 --target 127.0.0.1:51820"));
  ASSERT_FALSE(relay.WaitLine("LISTENING", kReadyLimit).empty());
  Engine engine(lab, engineKey, goKey, "192.168.77.2:51821", 1);
  ASSERT_TRUE(engine.ok());
  ASSERT_TRUE(Ping(lab)) << engine.proc().Output();
  EXPECT_GE(engine.Count("EVENT WireGuardHandshakeComplete"), 1);
  // Nothing of the tunnel went over UDP.
  RunResult udp = e2e::Run(lab.InA("ss -u -a -n"));
  EXPECT_EQ(udp.out.find("192.168.77.2:51820"), std::string::npos) << udp.out;
}

// Mode 2 with the gateway's UDP port dropped: three initiations go over UDP,
// the fourth and later over TCP, and the handshake completes.
TEST(Interop, Mode2SwitchesToTcpWhenUdpIsDropped) {
  SKIP_UNLESS_LAB(GoProgram(), "wg", "ip", "ping", "nft");
  GoLab setup;
  ASSERT_TRUE(setup.Ready()) << setup.error;
  Lab& lab = setup.lab;
  const KeyPair &engineKey = setup.engineKey, &goKey = setup.goKey;
  // The relay listens on the same port number over TCP.
  Spawned relay(lab.InB(std::string(WGRELAY) + " --listen 192.168.77.2:51820 --target 127.0.0.1:51820"));
  ASSERT_FALSE(relay.WaitLine("LISTENING", kReadyLimit).empty());
  ASSERT_EQ(e2e::Run(lab.InB("nft add table inet qvtest")).status, 0);
  ASSERT_EQ(e2e::Run(lab.InB("nft add chain inet qvtest in { type filter hook input priority 0 \\; }")).status, 0);
  ASSERT_EQ(e2e::Run(lab.InB("nft add rule inet qvtest in iifname != lo udp dport 51820 counter drop")).status, 0);
  auto start = std::chrono::steady_clock::now();
  Engine engine(lab, engineKey, goKey, "192.168.77.2:51820", 2);
  ASSERT_TRUE(engine.ok());
  std::string done = engine.proc().WaitLine("EVENT WireGuardHandshakeComplete", 15s);
  ASSERT_FALSE(done.empty()) << engine.proc().Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  ASSERT_TRUE(Ping(lab));
  RunResult rules = e2e::Run(lab.InB("nft list table inet qvtest"));
  size_t at = rules.out.find("packets ");
  ASSERT_NE(at, std::string::npos) << rules.out;
  EXPECT_EQ(std::atoi(rules.out.c_str() + at + 8), 3) << rules.out;
}

}  // namespace
}  // namespace qv::wireguard::e2e

namespace qv::wireguard::e2e {
namespace {

// Mapped names are answered inside the engine (TTL 0, at most 5 records)
// and never reach the gateway's resolver; other names do.
TEST(Interop, InTunnelDnsAnswers) {
  SKIP_UNLESS_LAB(GoProgram(), "wg", "ip", "dig", "dnsmasq");
  GoLab setup;
  ASSERT_TRUE(setup.Ready()) << setup.error;
  Lab& lab = setup.lab;
  const KeyPair &engineKey = setup.engineKey, &goKey = setup.goKey;
  std::string dnsLog = lab.dir() + "/dnsmasq.log";
  Spawned resolver(lab.InB("dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address=10.77.0.2 "
                           "--port=53 --address=/other.corp/10.8.8.8 --log-queries --log-facility=" + dnsLog +
                           " --pid-file= --user=root"));
  std::string map = lab.dir() + "/dns.map";
  std::ofstream(map) << "app.corp 10.9.9.1 10.9.9.2 10.9.9.3 10.9.9.4 10.9.9.5 10.9.9.6 10.9.9.7\n";
  Engine engine(lab, engineKey, goKey, "192.168.77.2:51820", 0, " --dns-map " + map);
  ASSERT_TRUE(engine.ok());
  ASSERT_TRUE(Ping(lab)) << engine.proc().Output();

  RunResult other = e2e::Run(lab.InA("dig @10.77.0.2 other.corp +noall +answer +tries=3 +time=2"));
  ASSERT_EQ(other.status, 0) << other.out;
  EXPECT_NE(other.out.find("10.8.8.8"), std::string::npos) << other.out;

  RunResult mapped = e2e::Run(lab.InA("dig @10.77.0.2 app.corp +noall +answer +tries=1 +time=2"));
  ASSERT_EQ(mapped.status, 0) << mapped.out;
  std::istringstream lines(mapped.out);
  int records = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("app.corp.") != 0) continue;
    ++records;
    EXPECT_NE(l.find("\t0\tIN\tA\t"), std::string::npos) << l;
  }
  EXPECT_EQ(records, 5) << mapped.out;

  std::ifstream in(dnsLog);
  std::string logText((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(logText.find("other.corp"), std::string::npos) << logText;
  EXPECT_EQ(logText.find("app.corp"), std::string::npos) << logText;
}

}  // namespace
}  // namespace qv::wireguard::e2e
