#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv/fakemac/fakemac.h"
#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"
#include "qv/wifi/client.h"
#include "qv/wifi/wired_profile.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Golden(const std::string& name) { return std::string(WIFI_GOLDEN_DIR) + "/" + name; }

// Runs a checker over the text in a file; its exit status.
int Check(const std::string& program, const std::vector<std::string>& args) {
  qv::process::Command c;
  c.program = program;
  c.args = args;
  c.out = qv::process::Output::kDiscard;
  auto run = qv::process::Run(c);
  return run.ok() ? run->status : -1;
}

const std::vector<std::string> kNames = {"radius.corp.example", "nps & <backup>.corp.example"};

TEST(WiredProfile, MatchesGoldenAndParses) {
  auto ca = qv::wifi::CertFromPEM(Read(Golden("ca.pem")));
  ASSERT_TRUE(ca.has_value());
  EXPECT_EQ(ca->common_name, "Corp Radius CA & <Lab>");
  struct Case {
    std::string golden;
    std::optional<qv::wifi::Certificate> ca;
  };
  for (const Case& c : {Case{"wired.mobileconfig", std::nullopt}, Case{"wired_ca.mobileconfig", ca}}) {
    SCOPED_TRACE(c.golden);
    std::string text = qv::wifi::BuildWiredProfile("alice", "p&ss<word>\"'", kNames, c.ca, true);
    if (std::getenv("QV_WRITE_GOLDEN")) std::ofstream(Golden(c.golden), std::ios::binary) << text;
    EXPECT_EQ(text, Read(Golden(c.golden)));
    qv::testkit::TempDir dir("wired-profile");
    std::ofstream(dir.File("p.plist")) << text;
    EXPECT_EQ(Check("xmllint", {"--noout", dir.File("p.plist")}), 0);
    EXPECT_EQ(Check("plistutil", {"-i", dir.File("p.plist"), "-o", dir.File("p.bin")}), 0);
  }
}

TEST(WiredProfile, CertificateAndVersionRules) {
  std::string pem = Read(Golden("ca.pem"));
  struct CertCase {
    std::string name, text;
    bool found;
  } certs[] = {
      {"plain", pem, true},
      {"after a key block", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + pem, true},
      {"with headers", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + pem.substr(28), false},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
      {"no PEM", "hello", false},
  };
  for (const auto& c : certs) EXPECT_EQ(qv::wifi::CertFromPEM(c.text).has_value(), c.found) << c.name;
  struct VersionCase {
    std::string v;
    bool global;
  } versions[] = {{"10.12", false}, {"10.12.6", false}, {"10.13", true}, {"10.15.7", true},
                  {"11", true},     {"14.2.1", true},   {"", true},      {"9.9", false}};
  for (const auto& c : versions) EXPECT_EQ(qv::wifi::SupportsGlobalEthernet(c.v), c.global) << c.v;
  // Control characters and broken UTF-8 cannot stand in XML.
  EXPECT_EQ(qv::wifi::XmlEscape("a\x01" "b\xff"), "a\uFFFDb\uFFFD");
  EXPECT_EQ(qv::wifi::XmlEscape("é&"), "é&amp;");
}

// The hand-over to the console user, with the macOS tools as recording fakes
// and a clock the test moves.
class ConnectWired : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = qv::fakemac::FakeTools::Install();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = std::move(*f);
  }
  qv::wifi::NativeClient Client(std::function<qv::Result<std::string>()> owner) {
    qv::wifi::ClientOptions o;
    o.clock = &clock_;
    o.tasks = &tasks_;
    o.stop = stop_;
    o.temp_dir = tmp_.path();
    o.company = [this] { return company_; };
    o.console_owner = std::move(owner);
    return qv::wifi::NativeClient(std::move(o));
  }
  std::vector<std::string> Profiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(qv::wifi::WiredProfileRoot(tmp_.path()), ec))
      if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
  }
  void TearDown() override {
    stop_.Cancel();
    tasks_.Close();
  }

  qv::ManualClock clock_;
  qv::TaskGroup tasks_;
  qv::Context stop_ = qv::Context::Background().Child();
  qv::testkit::TempDir tmp_{"wired"};
  qv::config::CompanyInfo company_;
  std::unique_ptr<qv::fakemac::FakeTools> fake_;
};

TEST_F(ConnectWired, ProfileBelongsToTheConsoleUserAndGoesAfterTwoSeconds) {
  company_.EnableSelfSigned = true;
  company_.SelfSignedCert = "junk\n" + Read(Golden("ca.pem"));
  qv::wifi::Settings s;
  s.Username = "alice";
  s.Password = "p&ss<word>\"'";
  s.TrustedServerNames = kNames;
  ASSERT_EQ(Client([] { return qv::Result<std::string>(std::string("nobody")); }).ConnectWired(s), 0);
  auto files = Profiles();
  ASSERT_EQ(files.size(), 1u);
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct stat file {}, folder {};
  ASSERT_EQ(::lstat(files[0].c_str(), &file), 0);
  ASSERT_EQ(::lstat(fs::path(files[0]).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_uid, nobody->pw_uid);
  EXPECT_EQ(folder.st_uid, nobody->pw_uid);
  EXPECT_EQ(Read(files[0]), Read(Golden("wired_ca.mobileconfig")));  // sw_vers fixture says 12.6.1
  // The old profile is removed, then the file is opened as the user.
  auto calls = fake_->Calls();
  ASSERT_GE(calls.size(), 2u);
  std::vector<std::string> profiles_args, sudo_args;
  for (const auto& c : calls) {
    if (c.tool == "profiles") profiles_args = c.args;
    if (c.tool == "sudo") sudo_args = c.args;
  }
  EXPECT_EQ(profiles_args, (std::vector<std::string>{"-R", "-p", qv::wifi::kWiredProfileId}));
  ASSERT_EQ(sudo_args.size(), 4u);
  EXPECT_EQ(sudo_args[1], "nobody");
  EXPECT_EQ(sudo_args[3], files[0]);
  for (const auto& c : calls)
    for (const auto& a : c.args) EXPECT_EQ(a.find("p&ss"), std::string::npos) << c.tool;

  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(Profiles().size(), 1u);
  clock_.Advance(std::chrono::milliseconds(1));
  tasks_.Close();
  EXPECT_TRUE(Profiles().empty());
}

TEST_F(ConnectWired, FailuresLeaveNothingBehind) {
  qv::wifi::Settings s;
  s.Username = "alice";
  s.Password = "pw";
  EXPECT_EQ(Client(nullptr).ConnectWired(s), 4);  // no trusted names: nothing written
  EXPECT_TRUE(fake_->Calls().empty());
  s.TrustedServerNames = {"radius"};
  EXPECT_EQ(Client([] { return qv::Result<std::string>(qv::Error("no console")); }).ConnectWired(s), 1);
  EXPECT_TRUE(Profiles().empty());
  ASSERT_TRUE(fake_->SetFixture("sudo", "", "denied\n", 1).ok());
  EXPECT_EQ(Client([] { return qv::Result<std::string>(std::string("nobody")); }).ConnectWired(s), 5);
  EXPECT_TRUE(Profiles().empty());
}

TEST_F(ConnectWired, LeftoversOfACrashedRunAreRemovedAtStart) {
  std::string root = qv::wifi::WiredProfileRoot(tmp_.path());
  fs::create_directories(root + "/wired-abc123");
  std::ofstream(root + "/wired-abc123/dunvise-wired-1.mobileconfig") << "secret";
  fs::create_directories(root + "/other");
  qv::wifi::RemoveLeftoverProfiles(tmp_.path());
  EXPECT_FALSE(fs::exists(root + "/wired-abc123"));
  EXPECT_TRUE(fs::exists(root + "/other"));
}

}  // namespace
