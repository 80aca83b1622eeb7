// Protocol version "v2" between real processes in two namespaces: two
// engines agree; the engine and Debian's wireguard-go (WireGuard's own
// identifier) never complete a handshake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "netns_lab.h"

namespace qv::wireguard::e2e {
namespace {

using namespace std::chrono_literals;

// A wgdriver process in one namespace of the lab, with its tunnel address.
class Driver {
 public:
  // Writes the config, starts wgdriver and waits for its "TUN " line before giving the interface
  // an address. inNs is the command prefix that enters the namespace, ns the bare name for "ip
  // -n". If the line does not come within 5 s, or an ip command fails, ok() stays false.
  Driver(const std::string& inNs, const std::string& ns, const std::string& dir, const std::string& config,
         const std::string& version, const std::string& address) {
    std::string file = dir + "/" + ns + "-" + version + ".conf";
    std::ofstream(file) << config;
    proc_ = Spawned(inNs + " " + std::string(WGDRIVER) + " --config " + file + " --version " + version + " 2>&1");
    std::string line = proc_.WaitLine("TUN ", 5s);
    if (line.empty()) return;
    // The prefix is four characters long, so "TUN utun3" leaves "utun3".
    std::string ifname = line.substr(4);
    ok_ = Run("ip -n " + ns + " addr add " + address + "/24 dev " + ifname + " && ip -n " + ns + " link set " + ifname +
              " up")
              .status == 0;
  }
  bool ok() const { return ok_; }
  Spawned& proc() { return proc_; }
  // Counts over the whole output so far. The newline in the pattern means a line still being read
  // is not counted until its end has arrived.
  int Completions() {
    const std::string& out = proc_.Output();
    int n = 0;
    for (size_t pos = 0; (pos = out.find("EVENT WireGuardHandshakeComplete\n", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

 private:
  Spawned proc_;
  bool ok_ = false;
};

// extra joins the interface settings, so it starts with a newline and has none at its end. The
// text ends inside the peer's section, which lets callers append lines such as endpoint= for that
// same peer.
std::string PeerConfig(const KeyPair& own, const KeyPair& peer, const std::string& extra) {
  return "set=1\nprivate_key=" + KeyHex(own.priv) + extra + "\nreplace_peers=true\npublic_key=" + KeyHex(peer.pub) +
         "\nreplace_allowed_ips=true\nallowed_ip=10.78.0.0/24\n";
}

std::string Skip() { return LabUnavailable({"wireguard-go", "wg", "ip", "ping"}); }

TEST(HandshakeV2, TwoEnginesInNamespacesComplete) {
  if (auto why = Skip(); !why.empty()) GTEST_SKIP() << why;
  // Declared before the drivers, so it is destroyed after them: the processes stop before their
  // namespaces and config folder go.
  Lab lab;
  ASSERT_TRUE(lab.ok());
  KeyPair ka = GenKey(), kb = GenKey();
  // Roaming is off: each side sends to its configured endpoint, so both have one.
  Driver responder(lab.InB(""), lab.B(), lab.dir(),
                   PeerConfig(kb, ka, "\nlisten_port=51820") + "endpoint=192.168.77.1:51820\n", "v2", "10.78.0.2");
  ASSERT_TRUE(responder.ok()) << responder.proc().Output();
  Driver initiator(lab.InA(""), lab.A(), lab.dir(),
                   PeerConfig(ka, kb, "\nlisten_port=51820") + "endpoint=192.168.77.2:51820\n", "v2", "10.78.0.1");
  ASSERT_TRUE(initiator.ok()) << initiator.proc().Output();
  // Ping exits with 0 once any of the three requests is answered, so a packet lost while the
  // handshake runs does not fail the test.
  RunResult ping = e2e::Run(lab.InA("ping -c 3 -i 0.2 -W 2 10.78.0.2"), 30);
  EXPECT_EQ(ping.status, 0) << ping.out << initiator.proc().Output();
  // Both start a handshake when they come up; each side derives one or two key pairs.
  EXPECT_GE(initiator.Completions(), 1) << initiator.proc().Output();
  EXPECT_LE(initiator.Completions(), 2) << initiator.proc().Output();
  EXPECT_GE(responder.Completions(), 1) << responder.proc().Output();
  EXPECT_LE(responder.Completions(), 2) << responder.proc().Output();
}

TEST(HandshakeV2, EngineAndWireguardGoNeverComplete) {
  if (auto why = Skip(); !why.empty()) GTEST_SKIP() << why;
  Lab lab;
  ASSERT_TRUE(lab.ok());
  KeyPair ka = GenKey(), kg = GenKey();
  std::string ifname = lab.Unique("qvv");
  Spawned go(lab.InB("wireguard-go -f " + ifname));
  // Polls up to 50 times, 100 ms apart. If the interface never appears, the wg command below fails
  // and ends the test.
  for (int i = 0; i < 50 && e2e::Run(lab.InB("ip link show " + ifname)).status != 0; ++i) usleep(100000);
  std::string keyFile = lab.dir() + "/go.key";
  // The wg tool reads the key from a file in base64, while the engine's config takes hex.
  std::ofstream(keyFile) << kg.priv << "\n";
  ASSERT_EQ(e2e::Run(lab.InB("wg set " + ifname + " private-key " + keyFile + " listen-port 51820 peer " + ka.pub +
                        " allowed-ips 10.78.0.1/32") +
                " && ip -n " + lab.B() + " addr add 10.78.0.2/24 dev " + ifname + " && ip -n " + lab.B() + " link set " +
                ifname + " up")
                .status,
            0);
  Driver engine(lab.InA(""), lab.A(), lab.dir(),
                PeerConfig(ka, kg, "") + "endpoint=192.168.77.2:51820\npersistent_keepalive_interval=25\n", "v2",
                "10.78.0.1");
  ASSERT_TRUE(engine.ok()) << engine.proc().Output();
  // Several initiations go out (one each 2 to 2.33 s) and none is answered.
  RunResult ping = e2e::Run(lab.InA("ping -c 3 -i 1 -W 1 10.78.0.2"), 30);
  EXPECT_NE(ping.status, 0) << ping.out;
  // Longer than the 2.33 s retry interval, so at least one more initiation falls due before the
  // counts are read.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(engine.Completions(), 0) << engine.proc().Output();
  RunResult shown = e2e::Run(lab.InB("wg show " + ifname + " latest-handshakes"));
  // The output is the peer's key, a tab and the time of the last handshake in Unix seconds, where
  // 0 means none so far.
  EXPECT_NE(shown.out.find("\t0"), std::string::npos) << shown.out;
  // Shows that the engine did send, so the zero count above is not that of a silent engine.
  EXPECT_NE(engine.proc().Output().find("Sending handshake initiation (2)"), std::string::npos)
      << engine.proc().Output();
}

}  // namespace
}  // namespace qv::wireguard::e2e
