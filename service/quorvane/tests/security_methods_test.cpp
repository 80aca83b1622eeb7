// The baseline methods of the front end over the baseline module, with
// setting files under a system root of the test's own, the recording fakes
// and the working defaults; the Wi-Fi watch on a clock the test moves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "qv/fakemac/fakemac.h"
#include "qv/paths.h"
#include "qv/process/process.h"
#include "qv/quorvane/quorvane.h"
#include "qv/testkit/eventually.h"
#include "qv/testkit/temp_dir.h"
#include "qv/wlan/state_backend.h"

namespace qv::quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using security::CheckItem;
using security::SecurityConfig;

class SecurityMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSystemRoot(root_.path());
    auto f = fakemac::FakeTools::Install();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = std::move(*f);
    process::Command install;
    install.program = "/bin/bash";
    install.args = {fakemac::FakeTools::SourceDir() + "/../macsys/install.sh", fake_->Root()};
    install.out = process::Output::kDiscard;
    auto run = process::Run(install);
    ASSERT_TRUE(run.ok() && run->status == 0);
    SetSsid("");
  }
  void TearDown() override { SetSystemRoot(""); }

  void Plist(const std::string& macos_path, const std::string& body) {
    std::string path = SystemPath(macos_path);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" << body << "</dict></plist>\n";
  }
  void SetSsid(const std::string& ssid) {
    nlohmann::json s = {{"interfaces", {{{"name", "lo"}, {"powerOn", true}, {"active", true}, {"ssid", ssid}}}}};
    std::ofstream(state_) << s.dump();
  }
  void Configure(std::vector<SecurityConfig> list) {
    std::lock_guard lock(mu_);
    config_ = std::move(list);
  }
  FrontEndHooks Hooks() {
    FrontEndHooks h;
    security::BaselineOptions& b = h.baseline;
    b.checker.translate = [](std::string_view key) { return std::string(key); };
    b.checker.console_user = []() -> Result<std::string> { return std::string("alice"); };
    b.checker.os_version = [] { return std::string("12.6.1"); };
    b.checker.probe_port = 1;  // nothing listens on a privileged port here
    b.config = [this]() -> Result<std::vector<SecurityConfig>> {
      std::lock_guard lock(mu_);
      return config_;
    };
    b.report = [this](const std::vector<CheckItem>& items) {
      {
        std::lock_guard lock(mu_);
        reports_.push_back(items);
      }
      cv_.notify_all();
      return Error();
    };
    WifiOptions& w = h.wifi;
    w.clock = &clock_;
    w.temp_dir = root_.path();
    w.wlanjoin = root_.File("no-tool");
    w.backend = [this] { return std::make_unique<wlan::StateBackend>(state_); };
    w.wired_switch_every = 1h;
    w.wifi_watch_every = 60s;
    w.wired_enable = [](const Context&) -> Result<bool> { return false; };
    w.ipv4_addrs = [] { return std::vector<std::string>{"10.0.0.2"}; };
    return h;
  }
  size_t Reports() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }
  bool WaitReports(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return reports_.size() >= n; });
  }
  static std::vector<std::pair<std::string, int>> Shown(const ::server::SecurityResponse& r) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& i : r.data()) out.emplace_back(i.type(), static_cast<int>(i.level()));
    return out;
  }

  testkit::TempDir root_{"qv-security-methods"};
  std::string state_ = root_.File("wifi.json");
  std::unique_ptr<fakemac::FakeTools> fake_;
  ManualClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SecurityConfig> config_;
  std::vector<std::vector<CheckItem>> reports_;
};

TEST_F(SecurityMethods, CheckShowRepairAndTheCodesOfARepair) {
  Plist("/Library/Preferences/com.apple.alf.plist", "<key>globalstate</key><integer>0</integer>");
  Plist("/private/var/db/SystemPolicy-prefs.plist", "<key>enabled</key><string>no</string>");
  Configure({{"firewall", 2, true, "", true, std::nullopt},
             {"codesign", 1, false, "", true, std::nullopt},
             {"autolockscreen", 1, true, "", true, std::nullopt}});
  auto q = CreatQuorVaneServer(Hooks());

  ::server::SecurityResponse shown;
  ASSERT_TRUE(q->GetSecurityInfo(nullptr, {}, &shown).ok());
  EXPECT_EQ(shown.code(), 0);
  EXPECT_EQ(shown.data_size(), 0);  // nothing checked yet

  ::server::SecurityResponse checked;
  ASSERT_TRUE(q->CheckSecurityInfo(nullptr, {}, &checked).ok());
  EXPECT_EQ(Shown(checked), (std::vector<std::pair<std::string, int>>{{"firewall", 2}, {"autolockscreen", 0}}));
  EXPECT_EQ(checked.data(0).message(), "security.firewall.unsafe");
  EXPECT_EQ(checked.data(1).message(), "security.file.notfound");
  ASSERT_TRUE(WaitReports(1));

  // The firewall repaired through defaults: the cached item turns safe.
  ::server::SecurityFixRequest fix;
  fix.set_type("firewall");
  ::server::CodeResponse reply;
  ASSERT_TRUE(q->FixSecurityRisk(nullptr, fix, &reply).ok());
  EXPECT_EQ(reply.code(), 0);
  shown.Clear();
  ASSERT_TRUE(q->GetSecurityInfo(nullptr, {}, &shown).ok());
  EXPECT_EQ(Shown(shown), (std::vector<std::pair<std::string, int>>{{"firewall", 0}, {"autolockscreen", 0}}));
  ASSERT_TRUE(WaitReports(2));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(reports_[1].size(), 2u);
    EXPECT_EQ(reports_[1][0].Level, 0);  // the cache after the repair was reported
  }

  // Configured but never cached, and still at risk after spctl: a failed
  // repair, and the cache is left as it was.
  fix.set_type("codesign");
  reply.Clear();
  ASSERT_TRUE(q->FixSecurityRisk(nullptr, fix, &reply).ok());
  EXPECT_EQ(reply.code(), -6001);
  EXPECT_EQ(reply.message(), "security.fix.error");
  EXPECT_EQ(fake_->Calls().back().tool, "spctl");
  shown.Clear();
  ASSERT_TRUE(q->GetSecurityInfo(nullptr, {}, &shown).ok());
  EXPECT_EQ(shown.data_size(), 2);

  // Not configured.
  fix.set_type("guest");
  reply.Clear();
  ASSERT_TRUE(q->FixSecurityRisk(nullptr, fix, &reply).ok());
  EXPECT_EQ(reply.code(), -6002);
  EXPECT_EQ(reply.message(), "security.item.notexist");

  // A repair that fails is the call's failure.
  Plist("/Library/Preferences/com.apple.PowerManagement.plist",
        "<key>AC Power</key><dict><key>Display Sleep Timer</key><integer>0</integer></dict>");
  ASSERT_TRUE(fake_->SetFixture("pmset", "", "", 1).ok());
  fix.set_type("autolockscreen");
  reply.Clear();
  grpc::Status st = q->FixSecurityRisk(nullptr, fix, &reply);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_message(), "exit status 1");
  q->Close();
}

TEST_F(SecurityMethods, ModulesFromTheTriggerBitsAndTheEnabledEntries) {
  auto q = CreatQuorVaneServer(Hooks());
  struct {
    int modules;
    bool entry_enabled;
    bool security, software, process;
  } cases[] = {
      {0, true, false, false, false},   {2, true, true, false, false},   {2, false, false, false, false},
      {2 | 8, true, true, false, true}, {4 | 8, true, false, true, true}, {14, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modules);
    Configure({{"guest", 3, false, "", true, std::nullopt}, {"firewall", 2, c.entry_enabled, "", true, std::nullopt}});
    q->SetActiveModules(c.modules);
    ::server::SecurityModuleResponse r;
    ASSERT_TRUE(q->GetSecurityModuleInfo(nullptr, {}, &r).ok());
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.data().enablesecurity(), c.security);
    EXPECT_EQ(r.data().enablesoftware(), c.software);
    EXPECT_EQ(r.data().enableprocess(), c.process);
  }
  q->Close();
}

TEST_F(SecurityMethods, ANewWifiNetworkRerunsTheBaseline) {
  Configure({{"wifi", 1, true, "", false, std::nullopt}});
  auto q = CreatQuorVaneServer(Hooks());
  // Four loops sleep on the clock: wired switch, gateway, address and Wi-Fi watch.
  ASSERT_TRUE(clock_.WaitForSleepers(4, 20s));
  SetSsid("Corp");
  clock_.Advance(60s);
  ASSERT_TRUE(WaitReports(1));
  // The report is sent while the check's caller stores the items: it may
  // reach the server first.
  ::server::SecurityResponse shown;
  ASSERT_TRUE(testkit::Eventually([&] {
    shown.Clear();
    return q->GetSecurityInfo(nullptr, {}, &shown).ok() && shown.data_size() > 0;
  }));
  ASSERT_EQ(shown.data_size(), 1);
  EXPECT_EQ(shown.data(0).type(), "wifi");
  EXPECT_EQ(shown.data(0).title(), "security.wifi.title");
  q->Close();
}

}  // namespace
}  // namespace qv::quorvane
