#include "qv/wlanjoin/wlanjoin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"
#include "qv/wlan/state_backend.h"

namespace {

using nlohmann::json;

// One interface, on and free; networks that share SSIDs with differing
// strength and security; three identities, two of them alice's.
json BaseState() {
  return json::parse(R"({
    "interfaces": [{"name": "en0", "powerOn": true, "active": true}],
    "networks": [
      {"ssid": "Corp", "bssid": "aa:00:00:00:00:01", "rssiValue": -70, "security": [10]},
      {"ssid": "Corp", "bssid": "aa:00:00:00:00:02", "rssiValue": -40, "security": [4]},
      {"ssid": "Home", "bssid": "bb:00:00:00:00:01", "rssiValue": -60, "security": [2, 4]},
      {"ssid": "Home", "bssid": "bb:00:00:00:00:02", "rssiValue": -50, "security": [1]},
      {"ssid": "Mixed", "bssid": "cc:00:00:00:00:01", "rssiValue": -65, "security": [3]},
      {"ssid": "Mixed", "bssid": "cc:00:00:00:00:02", "rssiValue": -45, "security": [4]},
      {"ssid": "Old", "bssid": "dd:00:00:00:00:01", "rssiValue": -30, "security": [1]},
      {"ssid": "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "bssid": "ee:00:00:00:00:01", "rssiValue": -70, "security": [4]}
    ],
    "identities": [
      {"subject": "CN=alice dev", "serial": "0a"},
      {"subject": "CN=alice laptop", "serial": "1b"},
      {"subject": "CN=bob", "serial": "2c"}
    ]})");
}

struct Row {
  std::string name;
  std::vector<std::string> args;
  std::string patch;  // merged into the base state
  int code;
  std::string joined;    // the BSSID the interface is on afterwards ("": none)
  std::string identity;  // the identity an EAP-TLS join used
};

class Tool {
 public:
  explicit Tool(const json& state) : path_(dir_.File("wifi.json")) { std::ofstream(path_) << state.dump(); }
  qv::wlan::StateBackend backend() const { return qv::wlan::StateBackend(path_); }
  std::vector<json> Calls() const {
    std::vector<json> out;
    std::ifstream in(path_ + ".calls");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  const std::string& path() const { return path_; }

 private:
  qv::testkit::TempDir dir_{"wlanjoin"};
  std::string path_;
};

TEST(WlanJoin, ArgumentsToCodes) {
  const std::vector<Row> rows = {
      {"no arguments", {}, "{}", 1, "", ""},
      {"unknown command", {"join", "Home"}, "{}", 1, "", ""},
      {"connect without ssid", {"connect", "wpa"}, "{}", 1, "", ""},
      {"connect empty word", {"connect", "", "Home", "pw"}, "{}", 1, "", ""},
      {"peap without password", {"connect", "peap", "Corp", "alice"}, "{}", 1, "", ""},
      {"peap empty user", {"connect", "peap", "Corp", "", "pw"}, "{}", 1, "", ""},
      {"unknown security word", {"connect", "tkip", "Home", "pw"}, "{}", 1, "", ""},
      {"wpa empty password", {"connect", "wpa", "Home", ""}, "{}", 1, "", ""},
      {"PEAP in capitals skips the stronger personal AP", {"connect", "PEAP", "Corp", "alice", "pw"}, "{}", 0,
       "aa:00:00:00:00:01", ""},
      {"wpa passes over a stronger WEP-only AP", {"connect", "wpa", "Home", "pw"}, "{}", 0, "bb:00:00:00:00:01", ""},
      {"Wpa takes the strongest capable AP", {"connect", "Wpa", "Mixed", "pw"}, "{}", 0, "cc:00:00:00:00:02", ""},
      {"wep", {"connect", "WEP", "Old", "key"}, "{}", 0, "dd:00:00:00:00:01", ""},
      {"wpa to a WEP-only network", {"connect", "wpa", "Old", "pw"}, "{}", 2, "", ""},
      {"no such network", {"connect", "wpa", "Nowhere", "pw"}, "{}", 5, "", ""},
      {"32-byte SSID", {"connect", "wpa", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "pw"}, "{}", 0, "ee:00:00:00:00:01", ""},
      {"SSID that is not UTF-8", {"connect", "wpa", "caf\xe9\xff", "pw"}, "{}", 5, "", ""},
      {"disconnect an SSID that is not UTF-8", {"disconnect", "\xff"}, "{}", 0, "", ""},
      {"no interface", {"connect", "wpa", "Home", "pw"}, R"({"interfaces": []})", 2, "", ""},
      {"power on fails", {"connect", "wpa", "Home", "pw"},
       R"({"interfaces": [{"name": "en0", "powerOn": false}], "errors": {"power": "busy"}})", 3, "", ""},
      {"power switched on", {"connect", "wpa", "Home", "pw"}, R"({"interfaces": [{"name": "en0", "powerOn": false}]})",
       0, "bb:00:00:00:00:01", ""},
      {"scan error", {"connect", "wpa", "Home", "pw"}, R"({"errors": {"scan": "radio busy"}})", 4, "", ""},
      {"association error", {"connect", "wpa", "Home", "pw"}, R"({"errors": {"associate": "refused"}})", 7, "", ""},
      {"association fails silently", {"connect", "wpa", "Home", "pw"}, R"({"errors": {"associateFails": true}})", 2,
       "", ""},
      {"eap-tls without serial", {"connect", "eap-tls", "Corp", "alice"}, "{}", 1, "", ""},
      {"eap-tls serial picks among several", {"connect", "eap-tls", "Corp", "alice", "1b"}, "{}", 0,
       "aa:00:00:00:00:01", "CN=alice laptop"},
      {"eap-tls no serial match takes the first", {"connect", "eap-tls", "Corp", "alice", "ff"}, "{}", 0,
       "aa:00:00:00:00:01", "CN=alice dev"},
      {"eap-tls single identity ignores the serial", {"connect", "eap-tls", "Corp", "bob", "zz"}, "{}", 0,
       "aa:00:00:00:00:01", "CN=bob"},
      {"eap-tls no identity", {"connect", "eap-tls", "Corp", "carol", "0a"}, "{}", 1, "", ""},
      {"eap-tls identity query fails", {"connect", "eap-tls", "Corp", "alice", "0a"},
       R"({"errors": {"identityStatus": -25291}})", 1, "", ""},
      {"eap-tls remember-joined commit fails", {"connect", "eap-tls", "Corp", "bob", "2c"},
       R"({"errors": {"commit": "denied"}})", 8, "", ""},
      {"eap-tls already remembers joined networks", {"connect", "eap-tls", "Corp", "bob", "2c"},
       R"({"interfaces": [{"name": "en0", "powerOn": true, "rememberJoinedNetworks": true}], "errors": {"commit": "denied"}})",
       0, "aa:00:00:00:00:01", "CN=bob"},
      {"disconnect without ssid", {"disconnect"}, "{}", 1, "", ""},
      {"disconnect another network stays", {"disconnect", "Other"},
       R"({"interfaces": [{"name": "en0", "powerOn": true, "ssid": "Home", "bssid": "bb:00:00:00:00:01"}]})", 0,
       "bb:00:00:00:00:01", ""},
      {"disconnect the current network", {"disconnect", "Home"},
       R"({"interfaces": [{"name": "en0", "powerOn": true, "ssid": "Home", "bssid": "bb:00:00:00:00:01"}]})", 0, "",
       ""},
      {"remove with one operand", {"remove", "wpa"}, "{}", 1, "", ""},
      {"remove unknown network", {"remove", "wpa", "Nowhere"}, "{}", 0, "", ""},
      {"scan", {"scan"}, "{}", 0, "", ""},
      {"scan error", {"scan"}, R"({"errors": {"scan": "radio busy"}})", 4, "", ""},
      {"scan power error", {"scan"}, R"({"interfaces": [{"name": "en0"}], "errors": {"power": "busy"}})", 3, "", ""},
      {"scan without interface", {"scan"}, R"({"interfaces": []})", 2, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    json state = BaseState();
    state.merge_patch(json::parse(r.patch));
    Tool tool(state);
    auto wifi = tool.backend();
    std::vector<std::string> log;
    qv::wlanjoin::Io io{nullptr, [&](const std::string& l) { log.push_back(l); }};
    EXPECT_EQ(qv::wlanjoin::RunCommand(r.args, wifi, io), r.code);
    auto iface = wifi.Interface("en0");
    EXPECT_EQ(iface ? iface->bssid : "", r.joined);
    std::string used;
    for (const json& c : tool.Calls())
      if (c["call"] == "associateEnterprise" && c["args"][3].is_object()) used = c["args"][3]["subject"];
    EXPECT_EQ(used, r.identity);
    if (r.code == 1) {  // refused arguments touch nothing
      for (const json& c : tool.Calls()) EXPECT_NE(c["call"], "setPower");
    }
  }
}

TEST(WlanJoin, KeychainEntriesStoredAndRemoved) {
  Tool tool(BaseState());
  auto wifi = tool.backend();
  std::vector<std::string> log;
  qv::wlanjoin::Io io{nullptr, [&](const std::string& l) { log.push_back(l); }};
  ASSERT_EQ(qv::wlanjoin::RunCommand({"connect", "peap", "Corp", "alice", "s3cret"}, wifi, io), 0);
  json state = json::parse(std::ifstream(tool.path()));
  ASSERT_EQ(state["keychain"].size(), 1u);
  EXPECT_EQ(state["keychain"][0]["username"], "alice");
  EXPECT_EQ(state["keychain"][0]["domain"], qv::wlan::kDomainUser);
  ASSERT_EQ(qv::wlanjoin::RunCommand({"remove", "PEAP", "Corp"}, wifi, io), 0);
  state = json::parse(std::ifstream(tool.path()));
  EXPECT_TRUE(state["keychain"].empty());
  EXPECT_EQ(log.back(), "remove wifi: 0");
  // Other words delete the plain password in the three domains in turn; the
  // status logged is the last one's.
  ASSERT_EQ(qv::wlanjoin::RunCommand({"remove", "eap-tls", "Corp"}, wifi, io), 0);
  EXPECT_EQ(log.back(), "remove wifi: -25300");
  std::vector<int> domains;
  for (const json& c : tool.Calls())
    if (c["call"] == "deletePassword") domains.push_back(c["args"][0]);
  EXPECT_EQ(domains, (std::vector<int>{0, 1, 2}));
  // A scan lists every network in the log, none on the standard output.
  log.clear();
  ASSERT_EQ(qv::wlanjoin::RunCommand({"scan"}, wifi, io), 0);
  EXPECT_EQ(log.size(), BaseState()["networks"].size());
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The password comes on standard input: while the tool waits for it, its
// command line holds no secret; standard output holds only the digits.
TEST(WlanJoin, SecretOnStandardInputNeverOnTheCommandLine) {
  Tool tool(BaseState());
  qv::process::Command cmd;
  cmd.program = WLANJOIN_BIN;
  cmd.args = {"connect", "peap", "Corp", "alice", "-"};
  cmd.env = std::vector<std::string>{"QUORVANE_WIFI_STATE=" + tool.path()};
  cmd.in = qv::process::Input::kPipe;
  cmd.err = qv::process::Output::kDiscard;
  auto child = qv::process::Start(cmd);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // Waits (bounded) until the child runs the tool, not the test's own image.
  std::string seen;
  for (int i = 0; i < 2000 && seen.find("connect") == std::string::npos; ++i) {
    std::ifstream cmdline("/proc/" + std::to_string(child->Pid()) + "/cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    seen = text.str();
    if (seen.find("connect") == std::string::npos) ::usleep(5000);
  }
  ASSERT_NE(seen.find("connect"), std::string::npos);
  EXPECT_EQ(seen.find("pa$$word"), std::string::npos);
  const std::string secret = "pa$$word";
  ASSERT_EQ(::write(child->In(), secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  child->InFd().Close();
  std::string out = ReadAll(child->Out());
  auto status = child->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out, "0");
  json state = json::parse(std::ifstream(tool.path()));
  EXPECT_EQ(state["keychain"][0]["password"], secret);

  // A password of the longest length is taken whole; one byte more is
  // refused with code 1, nothing stored.
  for (size_t size : {qv::wlanjoin::kMaxSecret, qv::wlanjoin::kMaxSecret + 1}) {
    Tool fresh(BaseState());
    qv::process::Command big = cmd;
    big.env = std::vector<std::string>{"QUORVANE_WIFI_STATE=" + fresh.path()};
    big.in = qv::process::Input::kData;
    big.inData.assign(size, 'p');
    auto run = qv::process::Run(big);
    ASSERT_TRUE(run.ok()) << run.error().Text();
    const bool fits = size == qv::wlanjoin::kMaxSecret;
    EXPECT_EQ(run->out, fits ? "0" : "1") << size;
    json after = json::parse(std::ifstream(fresh.path()));
    if (fits) {
      EXPECT_EQ(after["keychain"][0]["password"].get<std::string>().size(), size);
    } else {
      EXPECT_TRUE(!after.contains("keychain") || after["keychain"].empty()) << after.dump().substr(0, 200);
    }
  }

  qv::process::Command none;
  none.program = WLANJOIN_BIN;
  none.env = cmd.env;
  auto bare = qv::process::Run(none);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->out, "1");
  EXPECT_EQ(bare->status, 0);
}

}  // namespace
