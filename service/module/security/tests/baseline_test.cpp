// The baseline's checks over setting files made by plistutil, canned tool
// answers of the recording fakes, the working defaults stand-in, real
// processes and a real listener on the screen-sharing port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "qv/fakemac/fakemac.h"
#include "qv/paths.h"
#include "qv/process/process.h"
#include "qv/security/plists.h"
#include "qv/security/security.h"
#include "qv/testkit/temp_dir.h"

namespace qv::security {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kLoginWindow[] = "/Library/Preferences/com.apple.loginwindow.plist";
constexpr char kFirewall[] = "/Library/Preferences/com.apple.alf.plist";
constexpr char kSystemPolicy[] = "/private/var/db/SystemPolicy-prefs.plist";
constexpr char kPower[] = "/Library/Preferences/com.apple.PowerManagement.plist";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A TCP port on 127.0.0.1 that refuses connections while the socket lives:
// bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class BaselineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSystemRoot(root_.path());
    auto f = fakemac::FakeTools::Install();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = std::move(*f);
    // The working defaults over the fakes, so a fix's write and the next
    // read act on one file.
    process::Command install;
    install.program = "/bin/bash";
    install.args = {fakemac::FakeTools::SourceDir() + "/../macsys/install.sh", fake_->Root()};
    install.out = process::Output::kDiscard;
    auto run = process::Run(install);
    ASSERT_TRUE(run.ok() && run->status == 0);
    ASSERT_NE(refusing_.port(), 0);
    Reset();
  }
  void TearDown() override { SetSystemRoot(""); }

  // Every setting back to a safe machine with no files.
  void Reset() {
    for (const char* d : {"Library", "private", "Applications"}) fs::remove_all(root_ / d);
    Fixture("systemsetup.-getremotelogin", "Remote Login: Off\n");
    Fixture("fdesetup.status", "FileVault is On.\n");
    Fixture("dscl...-authonly", "", "eDSAuthFailed\n", 1);
    Fixture("su.-", "", "", 1);
    wifi_ = {};
    user_ok_ = true;
    os_ = "12.6.1";
    fake_->ClearCalls();
  }
  void Fixture(const std::string& stem, std::string_view out, std::string_view err = {}, int rc = 0) {
    ASSERT_TRUE(fake_->SetFixture(stem, out, err, rc).ok());
  }
  // A property list with this dictionary body at a macOS path under the
  // system root, XML or binary (converted by plistutil).
  void Plist(const std::string& macos_path, const std::string& body, bool binary = false) {
    std::string path = SystemPath(macos_path);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << body
                        << "</dict></plist>\n";
    if (!binary) return;
    process::Command c;
    c.program = "plistutil";
    c.args = {"-i", path, "-o", path + ".bin", "-f", "bin"};
    auto run = process::Run(c);
    ASSERT_TRUE(run.ok() && run->status == 0);
    fs::rename(path + ".bin", path);
    ASSERT_EQ(Slurp(path).substr(0, 8), "bplist00");
  }
  void Raw(const std::string& macos_path, const std::string& bytes) {
    std::string path = SystemPath(macos_path);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  CheckerOptions Options() {
    CheckerOptions o;
    o.translate = [](std::string_view key) { return std::string(key); };
    o.console_user = [this]() -> Result<std::string> {
      if (!user_ok_) return Error("stat /dev/console: no such file or directory");
      return std::string("alice");
    };
    o.os_version = [this] { return os_; };
    o.wifi_info = [this] { return wifi_; };
    o.probe_port = refusing_.port();
    o.base_dir = "/usr/local/quorvane";
    return o;
  }
  std::vector<std::vector<std::string>> Calls(const std::string& tool) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fake_->Calls())
      if (c.tool == tool) out.push_back(c.args);
    return out;
  }

  testkit::TempDir root_{"qv-baseline"};
  std::unique_ptr<fakemac::FakeTools> fake_;
  RefusingPort refusing_;
  wifi::Info wifi_;
  bool user_ok_ = true;
  std::string os_;
};

// A copy of sleep running under another name, for the process lines.
process::Child RunAs(const testkit::TempDir& dir, const std::string& name) {
  std::string path = dir.File(name);
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  process::Command c;
  c.program = path;
  c.args = {"60"};
  c.out = process::Output::kDiscard;
  auto child = process::Start(c);
  EXPECT_TRUE(child.ok());
  return child.ok() ? std::move(*child) : process::Child();
}

TEST_F(BaselineTest, EveryKeyWithMissingUndecodableSafeAndRiskyInput) {
  const std::string truncated_binary = "bplist00\xd1\x01\x02";
  struct Row {
    std::string key, what;
    std::function<void()> setup;
    int level;            // the check's own level
    std::string message;  // translation key (the test's translations are the keys)
  };
  const std::vector<Row> rows = {
      {"remotelogin", "on", [&] { Fixture("systemsetup.-getremotelogin", "Remote Login: On\n"); }, 3,
       "security.remotelogin.unsafe"},
      {"remotelogin", "off, nothing on the screen port", [] {}, 0, "security.remotelogin.safe"},
      {"remotelogin", "tool fails, nothing on the port",
       [&] { Fixture("systemsetup.-getremotelogin", "", "You need administrator access\n", 1); }, 0,
       "security.remotelogin.safe"},
      {"password", "empty password accepted", [&] { Fixture("dscl...-authonly", "", "", 0); }, 3,
       "security.password.unsafe"},
      {"password", "empty password refused", [] {}, 0, "security.password.safe"},
      {"password", "no console user", [&] { user_ok_ = false; }, 0, "security.password.safe"},
      {"password", "10.12 without a screen-saver password",
       [&] {
         os_ = "10.12.6";
         Fixture("su.-", "0\n");
       },
       3, "security.password.unsafe"},
      {"password", "10.12 with a screen-saver password",
       [&] {
         os_ = "10.12.6";
         Fixture("su.-", "1\n");
       },
       0, "security.password.safe"},
      {"wifi", "not connected", [] {}, 0, "security.wifi.notconnect"},
      {"wifi", "open network",
       [&] { wifi_ = {true, true, "Cafe", "aa:bb:cc:dd:ee:ff", "None", 6, false, "10.0.0.2", {}, 3}; }, 1,
       "security.wifi.unsafe"},
      {"wifi", "protected network",
       [&] { wifi_ = {true, true, "Corp", "aa:bb:cc:dd:ee:01", "WPA2 Personal", 36, true, "10.0.0.3", {}, 2}; }, 0,
       "security.wifi.safe"},
      {"filevault", "off", [&] { Fixture("fdesetup.status", "FileVault is Off.\n"); }, 2, "security.filevault.unsafe"},
      {"filevault", "decrypting",
       [&] { Fixture("fdesetup.status", "Decryption in progress: Percent completed = 30.0\n"); }, 2,
       "security.filevault.unsafe"},
      {"filevault", "on", [] {}, 0, "security.filevault.safe"},
      {"filevault", "tool fails", [&] { Fixture("fdesetup.status", "", "", 1); }, 0, "security.file.notfound"},
      {"firewall", "missing", [] {}, 0, "security.file.notfound"},
      {"firewall", "garbage", [&] { Raw(kFirewall, "not a property list"); }, 0, "security.file.decode.error"},
      {"firewall", "larger than any setting file", [&] { Raw(kFirewall, std::string((1 << 20) + 1, ' ')); }, 0,
       "security.file.decode.error"},
      {"firewall", "state is a text", [&] { Plist(kFirewall, "<key>globalstate</key><string>1</string>"); }, 0,
       "security.file.decode.error"},
      {"firewall", "on (XML)", [&] { Plist(kFirewall, "<key>globalstate</key><integer>1</integer>"); }, 0,
       "security.firewall.safe"},
      {"firewall", "off (binary)", [&] { Plist(kFirewall, "<key>globalstate</key><integer>0</integer>", true); }, 2,
       "security.firewall.unsafe"},
      {"firewall", "no state", [&] { Plist(kFirewall, "<key>other</key><integer>3</integer>", true); }, 2,
       "security.firewall.unsafe"},
      {"guest", "missing", [] {}, 0, "security.file.notfound"},
      {"guest", "truncated binary", [&] { Raw(kLoginWindow, truncated_binary); }, 0, "security.file.decode.error"},
      {"guest", "flag is a text", [&] { Plist(kLoginWindow, "<key>GuestEnabled</key><string>yes</string>"); }, 0,
       "security.file.decode.error"},
      {"guest", "enabled (binary)", [&] { Plist(kLoginWindow, "<key>GuestEnabled</key><true/>", true); }, 3,
       "security.guest.unsafe"},
      {"guest", "disabled", [&] { Plist(kLoginWindow, "<key>GuestEnabled</key><false/>"); }, 0,
       "security.guest.safe"},
      {"autologin", "missing", [] {}, 0, "security.file.notfound"},
      {"autologin", "garbage", [&] { Raw(kLoginWindow, "<plist><dict><key>x"); }, 0, "security.file.decode.error"},
      {"autologin", "a user (binary)",
       [&] { Plist(kLoginWindow, "<key>autoLoginUser</key><string>alice</string>", true); }, 3,
       "security.autologin.unsafe"},
      {"autologin", "no user", [&] { Plist(kLoginWindow, "<key>lastUserName</key><string>alice</string>"); }, 0,
       "security.autologin.safe"},
      {"codesign", "missing", [] {}, 0, "security.file.notfound"},
      {"codesign", "an array at the top", [&] { Raw(kSystemPolicy, "<plist><array/></plist>"); }, 0,
       "security.file.decode.error"},
      {"codesign", "enabled", [&] { Plist(kSystemPolicy, "<key>enabled</key><string>yes</string>", true); }, 0,
       "security.codesign.safe"},
      {"codesign", "disabled", [&] { Plist(kSystemPolicy, "<key>enabled</key><string>no</string>"); }, 1,
       "security.codesign.unsafe"},
      {"codesign", "other letter case", [&] { Plist(kSystemPolicy, "<key>enabled</key><string>YES</string>"); }, 1,
       "security.codesign.unsafe"},
      {"autolockscreen", "missing", [] {}, 0, "security.file.notfound"},
      {"autolockscreen", "profile is a number", [&] { Plist(kPower, "<key>AC Power</key><integer>3</integer>"); },
       0, "security.file.decode.error"},
      {"autolockscreen", "only a battery profile that never sleeps",
       [&] { Plist(kPower, "<key>Battery Power</key><dict><key>Display Sleep Timer</key><integer>0</integer></dict>", true); },
       1, "security.autolockscreen.unsafe"},
      {"autolockscreen", "mains never sleeps",
       [&] {
         Plist(kPower,
               "<key>AC Power</key><dict><key>Display Sleep Timer</key><integer>0</integer></dict>"
               "<key>Battery Power</key><dict><key>Display Sleep Timer</key><integer>2</integer></dict>");
       },
       1, "security.autolockscreen.unsafe"},
      {"autolockscreen", "both sleep",
       [&] {
         Plist(kPower,
               "<key>AC Power</key><dict><key>Display Sleep Timer</key><integer>10</integer></dict>"
               "<key>Battery Power</key><dict><key>Display Sleep Timer</key><integer>2</integer></dict>", true);
       },
       0, "security.autolockscreen.safe"},
      {"autolockscreen", "no profiles", [&] { Plist(kPower, ""); }, 0, "security.autolockscreen.safe"},
      {"antivirus", "no product", [] {}, 3, "security.anti-virus.unsafe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key + ": " + row.what);
    Reset();
    row.setup();
    Checker checker(Options());
    auto own = checker.CheckByKey(row.key);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->Level, row.level);
    EXPECT_EQ(own->Message, row.message);
    // The configured level stands in for a risk; a safe item stays at 0.
    auto items = checker.CheckSecurityRisk({{row.key, 7, true, "https://help/" + row.key, true, std::nullopt}});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name, row.key);
    EXPECT_EQ(items[0].Level, row.level > 0 ? 7 : 0);
    EXPECT_EQ(items[0].Message, row.message);
    EXPECT_EQ(items[0].Link, "https://help/" + row.key);
    EXPECT_TRUE(items[0].Repairable);
    EXPECT_EQ(items[0].NeedManual, row.key == "password" || row.key == "filevault");
    const std::string stem = row.key == "antivirus" ? "security.anti-virus" : "security." + (row.key == "password" ? std::string("password") : row.key);
    EXPECT_EQ(items[0].Title, stem + ".title");
  }
}

TEST_F(BaselineTest, DetailsOfTheFirewallGuestWifiAndReport) {
  Plist(kFirewall, "<key>globalstate</key><integer>0</integer>", true);
  Plist(kLoginWindow, "<key>GuestEnabled</key><true/><key>lastUserName</key><string>bob</string>");
  wifi_ = {true, true, "Cafe", "aa:bb:cc:dd:ee:ff", "None", 6, false, "10.0.0.2", {"fe80::1"}, 3};
  Checker checker(Options());
  auto items = checker.CheckSecurityRisk({{"firewall", 2, true, "", false, std::nullopt},
                                          {"guest", 3, true, "", true, std::nullopt},
                                          {"wifi", 1, true, "", false, std::nullopt},
                                          {"autologin", 3, true, "", true, std::nullopt}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(nlohmann::json(items[0]),
            nlohmann::json::parse(R"({"key":"firewall","level":2,"repairable":false,"manual":false,
                                      "data":{"global_state":0}})"));
  EXPECT_EQ(*items[1].Data, nlohmann::json::parse(
                                R"({"guest_enabled":true,"auto_login_user":"","last_user_name":"bob"})"));
  EXPECT_EQ(*items[2].Data, nlohmann::json::parse(R"({"enable":true,"connected":true,"ssid":"Cafe",
      "bssid":"aa:bb:cc:dd:ee:ff","auth_type":"None","channel":6,"ipv4":"10.0.0.2","ipv6":["fe80::1"],"signal":3})"));
  // Checks without details report null.
  EXPECT_TRUE(nlohmann::json(items[3])["data"].is_null());
}

TEST_F(BaselineTest, WhichEntriesGiveItems) {
  Plist(kFirewall, "<key>globalstate</key><integer>0</integer>");
  Checker checker(Options());
  auto items = checker.CheckSecurityRisk({{"firewall", 3, true, "a", false, std::nullopt},
                                          {"Firewall", 3, true, "", false, std::nullopt},
                                          {"password_strength", 2, true, "", false, std::nullopt},
                                          {"bluetooth", 2, true, "", false, std::nullopt},
                                          {"guest", 3, false, "", false, std::nullopt},
                                          {"firewall", 0, true, "b", false, std::nullopt}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "firewall");
  EXPECT_EQ(items[0].Level, 3);
  EXPECT_EQ(items[0].Link, "a");
  // A configured level of 0 shows a risky item at 0, message unchanged.
  EXPECT_EQ(items[1].Level, 0);
  EXPECT_EQ(items[1].Link, "b");
  EXPECT_EQ(items[1].Message, "security.firewall.unsafe");
  EXPECT_TRUE(checker.CheckSecurityRisk({}).empty());
}

TEST_F(BaselineTest, AntivirusProductsFromTheirBundlesProcessesAndDefinitions) {
  fs::create_directories(SystemPath("/Applications/Symantec Solutions/Symantec Endpoint Protection.app"));
  Raw("/Library/Application Support/Symantec/Silo/MES/Definitions/virusdefs/definfo.dat",
      "[DefDates]\nCurDefs=20261201.003 \n");
  Raw("/Library/Application Support/Qihoo/360Safe/Config/config.ini", "VS_LibCurVerTime = 2026-12-01 10:00 \n");
  testkit::TempDir bin{"qv-av"};
  process::Child daemon = RunAs(bin, "SymDaemon");
  Checker checker(Options());
  CheckItem item = checker.CheckAntiVirus();
  EXPECT_EQ(item.Level, 0);
  ASSERT_TRUE(item.Data);
  const auto& sym = (*item.Data)["symantec"];
  EXPECT_EQ(sym["AppName"], "Symantec Endpoint Protection");
  EXPECT_EQ(sym["AppExist"], true);
  EXPECT_EQ(sym["ProcessRunning"], true);
  EXPECT_NE(sym["Procs"].get<std::string>().find("SymDaemon"), std::string::npos);
  EXPECT_EQ(sym["LatestVirusDefsDate"], "20261201.003 ");  // untrimmed
  const auto& q = (*item.Data)["360"];
  EXPECT_EQ(q["AppName"], "360Safe");
  EXPECT_EQ(q["AppExist"], false);
  EXPECT_EQ(q["ProcessRunning"], false);
  EXPECT_EQ(q["LatestVirusDefsDate"], "2026-12-01 10:00");  // trimmed
  daemon.Stop(SIGKILL, 0ms);
  EXPECT_EQ(checker.CheckAntiVirus().Level, 3);
}

// The screen-sharing port is fixed: the machine-wide network lock keeps
// other tests' listeners off it meanwhile.
TEST_F(BaselineTest, RemoteLoginOffButAScreenSharingListenerIsARisk) {
  int lock = ::open("/tmp/qv-net.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  {
    process::Command c;
    c.program = "socat";
    c.args = {"TCP-LISTEN:5900,bind=127.0.0.1,reuseaddr,fork", "SYSTEM:true"};
    c.out = process::Output::kDiscard;
    auto socat = process::Start(c);
    ASSERT_TRUE(socat.ok()) << socat.error().Text();
    CheckerOptions o = Options();
    o.probe_port = 5900;
    o.probe_timeout = 3s;
    Checker checker(o);
    // Wait (bounded) for socat to listen.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = checker.CheckRemoteLogin().Level == 3;
      if (!up) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(up);
    Fixture("systemsetup.-getremotelogin", "", "", 1);
    EXPECT_EQ(checker.CheckRemoteLogin().Level, 3);
    socat->Stop(SIGTERM, 2s);
  }
  ::close(lock);
}

TEST_F(BaselineTest, AHungToolGivesAFailedItemInTime) {
  // fdesetup that never answers.
  std::string tool = fake_->Root() + "/usr/bin/fdesetup";
  fs::remove(tool);
  std::ofstream(tool) << "#!/bin/bash\nexec sleep 60\n";
  fs::permissions(tool, fs::perms::owner_all);
  CheckerOptions o = Options();
  o.command_timeout = 300ms;
  Checker checker(o);
  CheckItem item = checker.CheckFileVault();
  EXPECT_EQ(item.Level, 0);
  EXPECT_EQ(item.Message, "security.file.notfound");
}

TEST(PolicyMinLength, TheWholeNumberBeforeTheComma) {
  struct {
    std::string content;
    std::optional<uint64_t> want;
  } cases[] = {
      {"policyAttributePassword matches '.{8,}+'", 8},
      {"policyAttributePassword matches '.{12,}+'", 12},  // two digits: missed by a one-character capture
      {"policyAttributePassword matches '.{10,64}'", 10},
      {"policyAttributePassword matches '.{99999999999999999999999,}'", UINT64_MAX},
      {"policyAttributePassword matches '(.*[A-Za-z].*){1,}+'", std::nullopt},
      {"policyAttributePassword matches '.{,8}'", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PolicyMinLength(c.content), c.want) << c.content;
}

std::string Policies(const std::vector<std::pair<std::string, std::string>>& ps) {
  std::string body;
  for (const auto& [id, content] : ps)
    body += "<dict><key>policyContent</key><string>" + content + "</string><key>policyIdentifier</key><string>" + id +
            "</string></dict>";
  return "Getting global account policies\n<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
         "<key>policyCategoryPasswordContent</key><array>" +
         body + "</array></dict></plist>\n";
}

TEST_F(BaselineTest, PasswordStrengthAgainstTheComplexitySettings) {
  const std::string min12 = "policyAttributePassword matches '.{12,}+'";
  struct Row {
    std::string what, output;
    int rc;
    PasswordComplexityConfig settings;
    int level;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"shipped policy, lengths met", "", -1, {{1}, 8}, 0, "security.password_strength.safe"},
      {"shipped policy, too short", "", -1, {{1}, 10}, 2, "security.password_strength.unsafe"},
      {"two-digit minimum meets ten", Policies({{"com.apple.minLength", min12}}), 0, {{}, 10}, 0,
       "security.password_strength.safe"},
      {"two-digit minimum below twenty", Policies({{"com.apple.minLength", min12}}), 0, {{}, 20}, 2,
       "security.password_strength.unsafe"},
      {"length text without a number ends the check", Policies({{"com.apple.minLength", "anything"}}), 0, {{3}, 8}, 0,
       ""},
      {"letters required, none asked", Policies({}), 0, {{2}, 0}, 2, "security.password_strength.unsafe"},
      {"special characters required, none asked", Policies({{"x.requireAlphanumeric", ""}}), 0, {{1, 3}, 0}, 2,
       "security.password_strength.unsafe"},
      {"all asked", Policies({{"x.requireAlphanumeric", ""}, {"x.minComplexChars", ""}}), 0, {{1, 3}, 0}, 0,
       "security.password_strength.safe"},
      {"tool fails", "", 1, {{1, 3}, 30}, 0, "security.password_strength.safe"},
      {"not a property list", "Getting global account policies\nNo policies\n", 0, {{1}, 8}, 0,
       "security.file.decode.error"},
      {"a single line", "Getting global account policies", 0, {{1}, 8}, 0, "security.file.decode.error"},
      {"policies not a list",
       "h\n<plist version=\"1.0\"><dict><key>policyCategoryPasswordContent</key><string>x</string></dict></plist>", 0,
       {{1}, 8}, 0, "security.file.decode.error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.rc >= 0) {
      Fixture("pwpolicy.-getaccountpolicies", row.output, "", row.rc);
    } else {  // the shipped canned answer
      fs::copy_file(fakemac::FakeTools::SourceDir() + "/fixtures/pwpolicy.-getaccountpolicies.out",
                    fake_->Root() + "/.fakemac/fixtures/pwpolicy.-getaccountpolicies.out",
                    fs::copy_options::overwrite_existing);
      fs::remove(fake_->Root() + "/.fakemac/fixtures/pwpolicy.-getaccountpolicies.rc");
    }
    CheckItem item = Checker(Options()).CheckPasswordStrength(row.settings);
    EXPECT_EQ(item.Name, "password_strength");
    EXPECT_EQ(item.Level, row.level);
    EXPECT_EQ(item.Message, row.message);
  }
}

// Repairs, through a Baseline whose configuration and report the test holds.
class FixTest : public BaselineTest {
 protected:
  BaselineOptions Baseline(std::vector<SecurityConfig> list) {
    BaselineOptions b;
    b.checker = Options();
    b.config = [list] { return Result<std::vector<SecurityConfig>>(list); };
    b.report = [this](const std::vector<CheckItem>& items) {
      reported_.push_back(items);
      return Error();
    };
    return b;
  }
  static SecurityConfig Entry(const std::string& key, bool repairable = true) {
    return {key, 3, false, "", repairable, std::nullopt};
  }
  // A setting file's dictionary as JSON-ish text through plistutil, and
  // whether it is still binary.
  std::string AsXml(const char* macos_path) {
    process::Command c;
    c.program = "plistutil";
    c.args = {"-i", SystemPath(macos_path), "-f", "xml"};
    auto run = process::Run(c);
    return run.ok() ? run->out : "";
  }
  std::vector<std::vector<CheckItem>> reported_;
};

TEST_F(FixTest, WritesOfTheGuestFirewallAndAutoLoginFixesReachTheFile) {
  const std::string lw = SystemPath("/Library/Preferences/com.apple.loginwindow");
  const std::string kcpassword = SystemPath("/private/etc/kcpassword");
  struct Row {
    std::string key, what;
    std::function<void()> setup;
    std::vector<std::vector<std::string>> calls;
    std::function<void()> after;
  };
  const std::vector<Row> rows = {
      {"guest", "binary file",
       [&] { Plist(kLoginWindow, "<key>GuestEnabled</key><true/><key>lastUserName</key><string>bob</string>", true); },
       {{"write", lw, "GuestEnabled", "-bool", "FALSE"}, {"read", lw}},
       [&] {
         EXPECT_EQ(Slurp(SystemPath(kLoginWindow)).substr(0, 8), "bplist00");  // the format stays
         auto w = DecodeLoginWindow(Slurp(SystemPath(kLoginWindow)));
         ASSERT_TRUE(w.ok());
         EXPECT_FALSE(w->GuestEnabled);
         EXPECT_EQ(w->LastUserName, "bob");
       }},
      {"firewall", "XML file", [&] { Plist(kFirewall, "<key>globalstate</key><integer>0</integer>"); },
       {{"write", SystemPath("/Library/Preferences/com.apple.alf"), "globalstate", "-int", "1"},
        {"read", SystemPath(kFirewall)}},
       [&] {
         EXPECT_NE(Slurp(SystemPath(kFirewall)).find("<?xml"), std::string::npos);
         auto f = DecodeFirewall(Slurp(SystemPath(kFirewall)));
         ASSERT_TRUE(f.ok());
         EXPECT_EQ(f->GlobalState, 1);
       }},
      {"autologin", "with the password file",
       [&] {
         Plist(kLoginWindow, "<key>autoLoginUser</key><string>alice</string><key>GuestEnabled</key><false/>", true);
         Raw("/private/etc/kcpassword", "\x01\x02");
       },
       {{"delete", lw, "autoLoginUser"}, {"read", lw}},
       [&] {
         EXPECT_FALSE(fs::exists(kcpassword));
         EXPECT_EQ(AsXml(kLoginWindow).find("autoLoginUser"), std::string::npos);
       }},
      // The password file already gone is what the fix wants.
      {"autologin", "without the password file",
       [&] { Plist(kLoginWindow, "<key>autoLoginUser</key><string>alice</string>"); },
       {{"delete", lw, "autoLoginUser"}, {"read", lw}}, [] {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key + ": " + row.what);
    Reset();
    row.setup();
    security::Baseline b(Baseline({Entry(row.key)}));
    FixResult r = b.FixRisk(row.key);
    ASSERT_TRUE(r.error.ok()) << r.error.Text();
    ASSERT_TRUE(r.item);
    EXPECT_EQ(r.item->Name, row.key);
    EXPECT_EQ(r.item->Level, 0);
    EXPECT_EQ(Calls("defaults"), row.calls);
    row.after();
  }
}

TEST_F(FixTest, CommandLinesOfTheOtherFixes) {
  const std::string open = fake_->Root() + "/usr/bin/open";
  struct Row {
    std::string key;
    std::function<void()> setup;
    std::string tool;
    std::vector<std::vector<std::string>> calls;
  };
  const std::vector<Row> rows = {
      {"remotelogin", [&] { Fixture("systemsetup.-getremotelogin", "Remote Login: On\n"); }, "launchctl",
       {{"unload", "-w", SystemPath("/System/Library/LaunchDaemons/ssh.plist")}}},
      {"remotelogin", [&] { Fixture("systemsetup.-getremotelogin", "Remote Login: On\n"); }, "kickstart",
       {{"-deactivate", "-configure", "-access", "-off"}}},
      {"codesign", [&] { Plist(kSystemPolicy, "<key>enabled</key><string>no</string>"); }, "spctl",
       {{"--master-enable"}}},
      {"autolockscreen",
       [&] { Plist(kPower, "<key>AC Power</key><dict><key>Display Sleep Timer</key><integer>0</integer></dict>"); },
       "pmset", {{"-a", "displaysleep", "5"}}},
      {"autolockscreen",
       [&] { Plist(kPower, "<key>AC Power</key><dict><key>Display Sleep Timer</key><integer>0</integer></dict>"); },
       "defaults", {{"read", SystemPath(kPower)}}},
      {"password", [&] { Fixture("dscl...-authonly", "", "", 0); }, "sudo",
       {{"-u", "alice", open, "/usr/local/quorvane/profile/screensaver.mobileconfig"}}},
      {"filevault", [&] { Fixture("fdesetup.status", "FileVault is Off.\n"); }, "sudo",
       {{"-u", "alice", open, "/usr/local/quorvane/profile/filevault.mobileconfig"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key + " " + row.tool);
    Reset();
    row.setup();
    security::Baseline b(Baseline({Entry("wifi"), Entry(row.key)}));
    FixResult r = b.FixRisk(row.key);
    ASSERT_TRUE(r.error.ok()) << r.error.Text();
    ASSERT_TRUE(r.item);
    // The fakes change nothing: the new check still sees the risk.
    EXPECT_EQ(r.item->Level, 3);
    EXPECT_EQ(Calls(row.tool), row.calls);
  }
}

TEST_F(FixTest, FailuresOfTheRepairAreReported) {
  // A defaults that refuses every write.
  std::string defaults = fake_->Root() + "/usr/bin/defaults";
  fs::remove(defaults);
  std::ofstream(defaults) << "#!/bin/bash\n[ \"$1\" = write ] && exit 1\nexit 0\n";
  fs::permissions(defaults, fs::perms::owner_all);
  struct Row {
    std::string key, what;
    std::function<void()> setup;
    std::string error;  // a part of the error's text
  };
  const std::vector<Row> rows = {
      {"guest", "write refused", [&] { Plist(kLoginWindow, "<key>GuestEnabled</key><true/>"); },
       "defaults write GuestEnabled: exit status 1"},
      {"firewall", "write refused", [&] { Plist(kFirewall, "<key>globalstate</key><integer>0</integer>"); },
       "defaults write globalstate: exit status 1"},
      {"autolockscreen", "pmset fails",
       [&] {
         Plist(kPower, "<key>AC Power</key><dict><key>Display Sleep Timer</key><integer>0</integer></dict>");
         Fixture("pmset", "", "", 2);
       },
       "exit status 2"},
      {"remotelogin", "kickstart fails",
       [&] {
         Fixture("systemsetup.-getremotelogin", "Remote Login: On\n");
         Fixture("kickstart.-deactivate", "", "", 3);
         Fixture("launchctl", "", "", 5);
       },
       "exit status 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key + ": " + row.what);
    Reset();
    row.setup();
    security::Baseline b(Baseline({Entry(row.key)}));
    FixResult r = b.FixRisk(row.key);
    EXPECT_FALSE(r.item);
    EXPECT_NE(r.error.Text().find(row.error), std::string::npos) << r.error.Text();
  }
  // Without a console user there is nobody to open the profile for.
  Reset();
  user_ok_ = false;
  Error e = Checker(Options()).FixUserAuthorization();
  EXPECT_NE(e.Text().find("stat /dev/console"), std::string::npos) << e.Text();
  EXPECT_TRUE(Calls("sudo").empty());
}

TEST_F(FixTest, NothingToRepair) {
  Plist(kFirewall, "<key>globalstate</key><integer>0</integer>");
  Plist(kLoginWindow, "<key>GuestEnabled</key><false/>");
  security::Baseline b(Baseline({Entry("firewall", false), Entry("guest"), Entry("wifi"), Entry("Firewall")}));
  struct {
    std::string key;
    bool item;
    int level;
    std::string error;
  } cases[] = {
      {"codesign", false, 0, ""},  // not configured
      {"firewall", true, 3, ""},   // not repairable: the item of a new check
      {"guest", true, 0, ""},      // already safe
      {"wifi", true, 0, ""},       // no fix for it
      {"Firewall", false, 0,
       "check risk falied, config: {Key:Firewall Level:3 Enable:false Link: Repairable:true PWDComplexity:<nil>}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    FixResult r = b.FixRisk(c.key);
    EXPECT_EQ(r.error.ok() ? "" : r.error.Text(), c.error);
    ASSERT_EQ(r.item.has_value(), c.item);
    if (c.item) {
      EXPECT_EQ(r.item->Level, c.level);
    }
  }
  for (const auto& call : fake_->Calls()) {
    EXPECT_TRUE(call.tool == "dscl" || call.tool == "systemsetup" || call.tool == "fdesetup") << call.tool;
  }
}

TEST_F(FixTest, ChecksAreReportedAlsoWithoutAConfiguration) {
  Plist(kFirewall, "<key>globalstate</key><integer>1</integer>");
  {
    security::Baseline b(Baseline({Entry("wifi"), {"firewall", 2, true, "", false, std::nullopt}}));
    auto items = b.CheckRisk();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name, "firewall");
  }  // the report task is joined here
  BaselineOptions none = Baseline({});
  none.config = [] { return Result<std::vector<SecurityConfig>>(Error("server and cache unavailable")); };
  {
    security::Baseline b(std::move(none));
    EXPECT_TRUE(b.CheckRisk().empty());
  }
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[0].size(), 1u);
  EXPECT_TRUE(reported_[1].empty());
}

// Profiles open as the owner of the console device, whoever the service
// was told the user is.
TEST_F(FixTest, ProfilesOpenAsTheConsoleOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the console device an owner";
  fs::create_directories(SystemPath("/dev"));
  Raw("/dev/console", "");
  ASSERT_EQ(::chown(SystemPath("/dev/console").c_str(), 65534, 65534), 0);
  Fixture("dscl...-authonly", "", "", 0);
  BaselineOptions b = Baseline({Entry("password")});
  b.checker.console_user = nullptr;
  security::Baseline baseline(std::move(b));
  FixResult r = baseline.FixRisk("password");
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  auto sudo = Calls("sudo");
  ASSERT_EQ(sudo.size(), 1u);
  ASSERT_GE(sudo[0].size(), 2u);
  EXPECT_EQ(sudo[0][1], "nobody");
  // dscl asked about the same account.
  auto dscl = Calls("dscl");
  ASSERT_FALSE(dscl.empty());
  EXPECT_EQ(dscl[0], (std::vector<std::string>{".", "-authonly", "nobody", ""}));
}

}  // namespace
}  // namespace qv::security
