#include "qv/wireguard/uapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data_fixture.h"

namespace qv::wireguard::testing {
namespace {

struct Keys {
  NoisePrivateKey own = NewKey();
  NoisePrivateKey gateway = NewKey();
  std::string Own() const { return own.ToHex(); }
  std::string OwnPub() const { return own.PublicKey().ToHex(); }
  std::string Gw() const { return gateway.PublicKey().ToHex(); }
};

std::string GatewayText(const Keys& k, const std::string& endpoint = "192.0.2.1:51820") {
  return "set=1\nprivate_key=" + k.Own() + "\npublic_key=" + k.Gw() + "\npreshared_key=" + std::string(64, '1') +
         "\nendpoint=" + endpoint + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n\n";
}

TEST(ConfigText, TableOfOutcomes) {
  Keys k;
  const std::string head = "set=1\nprivate_key=" + k.Own() + "\n";
  const std::string peer = "public_key=" + k.Gw() + "\n";
  struct Case {
    std::string name, text;
    std::string errnoLine;  // "" when no result line is written
    std::string logged;     // a line the log must hold
    size_t peers;           // peers afterwards
    size_t ranges;          // allowed ranges of the gateway afterwards
  } cases[] = {
      {"gateway", GatewayText(k), "errno=0", "UAPI: Set operation", 1, 2},
      {"get operation", "get=1\n" + peer, "", "Invalid UAPI operation: get=1", 0, 0},
      {"no line end", "set=1", "", "", 0, 0},
      {"two equals", head + peer + "allowed_ip=10.0.0.0/8\nendpoint=a=b\n", "errno=-100", "IPC error: -100", 1, 1},
      {"no equals", head + peer + "allowed_ip=10.0.0.0/8\nbogus\n", "errno=-100", "", 1, 1},
      {"short key", "set=1\nprivate_key=" + std::string(62, 'a') + "\n", "errno=-22", "Failed to set private_key:", 0, 0},
      {"empty fwmark", head + "fwmark=\n", "errno=0", "UAPI: Updating fwmark", 0, 0},
      {"bad fwmark", head + "fwmark=x\n", "errno=-22", "Invalid fwmark", 0, 0},
      {"port too big", head + "listen_port=70000\n", "errno=-22", "Failed to parse listen_port:", 0, 0},
      {"version 2", head + peer + "protocol_version=2\n", "errno=-22", "Invalid protocol version: 2", 1, 0},
      {"version 1", head + peer + "protocol_version=1\n", "errno=0", "", 1, 0},
      {"own key", head + "public_key=" + k.OwnPub() + "\nendpoint=192.0.2.1:1\nallowed_ip=10.0.0.0/8\n", "errno=0",
       "UAPI: Transition to peer configuration", 0, 0},
      {"remove", head + peer + "allowed_ip=10.0.0.0/8\nremove=true\nallowed_ip=10.1.0.0/16\n", "errno=0",
       "- UAPI: Removing", 0, 0},
      {"remove bad", head + peer + "remove=yes\n", "errno=-22", "Failed to set remove, invalid value: yes", 1, 0},
      {"endpoint name", head + peer + "endpoint=gateway:443\nallowed_ip=10.0.0.0/8\n", "errno=-22",
       "Failed to set endpoint: gateway:443", 1, 0},
      {"empty line ends", head + peer + "allowed_ip=10.0.0.0/8\n\nallowed_ip=10.1.0.0/16\n", "errno=0", "", 1, 1},
      {"replace false", head + peer + "replace_allowed_ips=false\n", "errno=-22",
       "Failed to replace allowedips, invalid value: false", 1, 0},
      {"replace true", head + peer + "allowed_ip=10.0.0.0/8\nreplace_allowed_ips=true\nallowed_ip=10.2.0.0/16\n",
       "errno=0", "- UAPI: Removing all allowedips", 1, 1},
      {"bad device key", head + "mtu=1\n", "errno=-22", "Invalid UAPI device key: mtu", 0, 0},
      {"bad peer key", head + peer + "Endpoint=192.0.2.1:1\n", "errno=-22", "Invalid UAPI peer key: Endpoint", 1, 0},
      {"bad allowed ip", head + peer + "allowed_ip=10.0.0.0\n", "errno=-22", "Failed to set allowed ip:", 1, 0},
      {"bad keepalive", head + peer + "persistent_keepalive_interval=-1\n", "errno=-22",
       "Failed to set persistent keepalive interval:", 1, 0},
      {"replace peers bad", head + "replace_peers=1\n", "errno=-22", "Failed to set replace_peers, invalid value: 1", 0, 0},
      {"crlf", "set=1\r\n", "", "Invalid UAPI operation:", 0, 0},
      {"crlf lines", head + peer + "allowed_ip=10.0.0.0/8\r\n", "errno=0", "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice d;
    IpcHandleReader(*d.dev, c.text);
    if (c.errnoLine.empty()) {
      EXPECT_FALSE(d.log->Has("errno="));
    } else {
      // A failure goes to the error log, success to the info log.
      std::string level = c.errnoLine == "errno=0" ? "INFO: (utun9) " : "ERROR: (utun9) ";
      std::string last = d.log->Last("errno=");
      EXPECT_EQ(last.rfind(level, 0), 0u) << last;
      EXPECT_NE(last.find(c.errnoLine + "\n"), std::string::npos) << last;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(d.log->Has(c.logged)) << c.logged;
    }
    EXPECT_EQ(d->PeerCount(), c.peers);
    if (auto p = d->LookupPeer(k.gateway.PublicKey()); p) {
      EXPECT_EQ(d->allowedips.EntriesForPeer(p.get()).size(), c.ranges);
    }
  }
}

TEST(ConfigText, GatewayPeerGetsEndpointKeyAndKeepalive) {
  Keys k;
  TestDevice d;
  IpcHandleReader(*d.dev, GatewayText(k));
  auto p = d->LookupPeer(k.gateway.PublicKey());
  ASSERT_TRUE(p);
  {
    qv::ReaderLock l(p->mutex);
    EXPECT_EQ(p->endpoint->DstToString(), "192.0.2.1:51820");
  }
  EXPECT_EQ(p->persistentKeepaliveInterval.load(), 25);
  {
    qv::ReaderLock l(p->handshake.mutex);  // released first: the identity lock comes before it
    EXPECT_EQ(p->handshake.presharedKey.ToHex(), std::string(64, '1'));
  }
  EXPECT_EQ(d->PublicKey(), k.own.PublicKey());
}

TEST(ConfigText, ListenPortInUseGives48) {
  BusyUdpPort busy;
  TestDevice d;
  ASSERT_TRUE(d->Up().ok());
  IpcHandleReader(*d.dev, "set=1\nlisten_port=" + std::to_string(busy.port) + "\n");
  EXPECT_TRUE(d.log->Has("Failed to set listen_port:"));
  EXPECT_NE(d.log->Last("errno=").find("errno=-48"), std::string::npos);
}

// A line over 64 KiB fails the operation, with the lines before it applied
// and none after it read; it used to end the operation with success and
// silently drop the peers that followed. 64 KiB itself is still read.
TEST(ConfigText, LineOver64KiBIsAnError) {
  Keys k;
  const std::string second = "public_key=" + NewKey().PublicKey().ToHex() + "\n";
  const std::string head = "private_key=" + k.Own() + "\npublic_key=" + k.Gw() + "\n";
  struct Case {
    size_t length;
    int64_t code;
    std::string logged;
  } cases[] = {
      {65536, kIpcErrorInvalid, "Invalid UAPI peer key: x"},
      {65537, kIpcErrorIO, "Failed to read configuration line 3: longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    TestDevice d;
    std::string line = "x=" + std::string(c.length - 2, 'a') + "\n";
    IPCError err = IpcSetOperation(*d.dev, head + line + second);
    EXPECT_EQ(err.Code, c.code);
    EXPECT_EQ(err.Message, c.logged);
    EXPECT_TRUE(d.log->Last(c.logged).starts_with("ERROR: ")) << "logged once, as an error";
    EXPECT_EQ(d->PeerCount(), 1u);  // the gateway, not the peer after the line
  }
}

}  // namespace
}  // namespace qv::wireguard::testing
