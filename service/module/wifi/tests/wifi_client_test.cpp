#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "qv/fakemac/fakemac.h"
#include "qv/testkit/temp_dir.h"
#include "qv/wifi/client.h"
#include "qv/wifi/facts.h"
#include "qv/wlan/state_backend.h"

namespace {

using nlohmann::json;

TEST(WifiFacts, SignalLevelsAndSecurityNames) {
  struct {
    int rssi, level;
  } levels[] = {{0, 0}, {-30, 3}, {-55, 3}, {-56, 2}, {-68, 2}, {-69, 1}, {-90, 1}};
  for (auto c : levels) EXPECT_EQ(qv::wifi::SignalLevel(c.rssi), c.level) << c.rssi;
  EXPECT_EQ(qv::wifi::SecurityName(0), "None");
  EXPECT_EQ(qv::wifi::SecurityName(10), "Enterprise");
  EXPECT_EQ(qv::wifi::SecurityName(13), "WPA3 Transition");
  EXPECT_EQ(qv::wifi::SecurityName(14), "");
  EXPECT_EQ(qv::wifi::SecurityName(-1), "");
  for (const char* ok : {"en0", "wlan0", "br-lan.2"}) EXPECT_TRUE(qv::wifi::ValidInterfaceName(ok)) << ok;
  for (const char* bad : {"", "-rf", "en0; rm", "a/b", "sixteen-chars-xx"})
    EXPECT_FALSE(qv::wifi::ValidInterfaceName(bad)) << bad;
}

// The Wi-Fi layer's interface is the loopback interface here: it exists on
// every machine, so the address walk finds it.
json State(const std::string& iface = "lo") {
  return {{"interfaces", {{{"name", iface}, {"powerOn", true}, {"active", true}}}},
          {"networks",
           {{{"ssid", "Corp"}, {"bssid", "aa:00:00:00:00:01"}, {"rssiValue", -60}, {"channel", 36}, {"security", {10}}},
            {{"ssid", "Home"}, {"bssid", "bb:00:00:00:00:01"}, {"rssiValue", -50}, {"channel", 6}, {"security", {4}}}}}};
}

class WifiClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = qv::fakemac::FakeTools::Install();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = std::move(*f);
    // The tool finds the same state file through the environment.
    ::setenv("QUORVANE_WIFI_STATE", state_.c_str(), 1);
    Write(State());
  }
  void TearDown() override { ::unsetenv("QUORVANE_WIFI_STATE"); }
  void Write(const json& state) { std::ofstream(state_) << state.dump(); }
  json Read() { return json::parse(std::ifstream(state_)); }
  qv::wifi::NativeClient Client(std::string tool = WLANJOIN_BIN) {
    qv::wifi::ClientOptions o;
    o.wlanjoin = std::move(tool);
    o.clock = &clock_;
    o.timings.join_poll = std::chrono::milliseconds(0);  // the polls need no time on this clock
    o.wifi = [this] { return std::make_unique<qv::wlan::StateBackend>(state_); };
    return qv::wifi::NativeClient(std::move(o));
  }
  std::vector<json> WifiCalls() {
    std::vector<json> out;
    std::ifstream in(state_ + ".calls");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  qv::testkit::TempDir dir_{"wifi-client"};
  std::string state_ = dir_.File("wifi.json");
  qv::ManualClock clock_;
  std::unique_ptr<qv::fakemac::FakeTools> fake_;
};

TEST_F(WifiClient, ConnectCodes) {
  struct Row {
    std::string name;
    qv::wifi::Settings s;
    std::string patch;
    int code;
  };
  const std::vector<Row> rows = {
      {"wpa join shows up", {"Home", "wpa", "", "pw", 0, {}}, "{}", 0},
      {"PEAP in capitals takes the user name", {"Corp", "PEAP", "alice", "pw", 0, {}}, "{}", 0},
      {"empty password is refused by the tool", {"Home", "wpa", "", "", 0, {}}, "{}", 4},
      {"eap-tls with four operands", {"Corp", "eap-tls", "", "pw", 0, {}}, "{}", 4},
      {"no network of the SSID", {"Nowhere", "wpa", "", "pw", 0, {}}, "{}", 2},
      {"association error", {"Home", "wpa", "", "pw", 0, {}}, R"({"errors": {"associate": "no"}})", 5},
      {"joined but never shows up", {"Home", "wpa", "", "pw", 0, {}}, R"({"joinTakesEffect": false})", 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    json state = State();
    state.merge_patch(json::parse(r.patch));
    Write(state);
    std::remove((state_ + ".calls").c_str());
    EXPECT_EQ(Client().Connect(r.s), r.code);
  }
  // The PEAP password reached the Wi-Fi layer through standard input.
  Write(State());
  ASSERT_EQ(Client().Connect({"Corp", "peap", "alice", "s3cret pass", 0, {}}), 0);
  bool seen = false;
  for (const json& c : WifiCalls())
    if (c["call"] == "associateEnterprise") seen = c["args"][5] == "s3cret pass";
  EXPECT_TRUE(seen);
}

TEST_F(WifiClient, ToolThatCannotRunOrAnswersNonsense) {
  EXPECT_EQ(Client(dir_.File("missing")).Connect({"Home", "wpa", "", "pw", 0, {}}), 1);
  std::string script = dir_.File("talker");
  std::ofstream(script) << "#!/bin/sh\necho joined\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  EXPECT_EQ(Client(script).Connect({"Home", "wpa", "", "pw", 0, {}}), 1);
  EXPECT_EQ(Client(dir_.File("missing")).Disconnect("Home"), 1);
}

TEST_F(WifiClient, FactsStandWhenTheAirportReportFails) {
  Write(json::parse(R"({"interfaces": [{"name": "lo", "powerOn": true, "active": true, "ssid": "Corp",
      "channel": 36, "rssiValue": -68, "security": 10}]})"));
  ASSERT_TRUE(fake_->SetFixture("airport.-I", "     agrCtlRSSI: -68\n          BSSID: aa:bb:cc:dd:ee:ff\n").ok());
  qv::wifi::Info info = Client().GetCurrentInfo();
  EXPECT_TRUE(info.Enable);
  EXPECT_TRUE(info.Connected);
  EXPECT_EQ(info.SSID, "Corp");
  EXPECT_EQ(info.BSSID, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(info.AuthType, "Enterprise");
  EXPECT_EQ(info.Channel, 36);
  EXPECT_EQ(info.Signal, 2);
  EXPECT_TRUE(info.Safe);
  EXPECT_EQ(info.IPv4, "");  // loopback is not global unicast

  ASSERT_TRUE(fake_->SetFixture("airport.-I", "", "failed\n", 1).ok());
  info = Client().GetCurrentInfo();
  EXPECT_TRUE(info.Connected);
  EXPECT_EQ(info.SSID, "Corp");
  EXPECT_EQ(info.BSSID, "");

  Write(State("no-such-if0"));  // the layer names an interface the system lacks
  EXPECT_FALSE(Client().GetCurrentInfo().Enable);
}

TEST_F(WifiClient, DisconnectRemoveAndScan) {
  Write(json::parse(R"({"interfaces": [{"name": "lo", "powerOn": true, "ssid": "Home"}],
      "networks": [{"ssid": "Home"}, {"ssid": "Caf\u00e9"}]})"));
  EXPECT_EQ(Client().Disconnect("Other"), 0);
  EXPECT_EQ(Read()["interfaces"][0]["ssid"], "Home");
  EXPECT_EQ(Client().Disconnect("Home"), 0);
  EXPECT_EQ(Read()["interfaces"][0]["ssid"], "");
  auto scanned = Client().Scan();
  ASSERT_EQ(scanned.size(), 2u);
  EXPECT_EQ(scanned[1].SSID, "Caf\u00e9");

  EXPECT_EQ(Client().Remove("Home"), 0);
  Write(json::parse(R"({"interfaces": [{"name": "-rf"}]})"));  // not a name to hand on
  EXPECT_EQ(Client().Remove("Home"), 0);
  ASSERT_TRUE(fake_->SetFixture("networksetup", "", "", 1).ok());
  EXPECT_EQ(Client().Remove("Home"), 1);
  std::vector<std::vector<std::string>> removes;
  for (const auto& c : fake_->Calls())
    if (c.tool == "networksetup") removes.push_back(c.args);
  ASSERT_EQ(removes.size(), 3u);
  EXPECT_EQ(removes[0], (std::vector<std::string>{"-removepreferredwirelessnetwork", "lo", "Home"}));
  EXPECT_EQ(removes[1], (std::vector<std::string>{"-removepreferredwirelessnetwork", "en0", "Home"}));
}

}  // namespace
