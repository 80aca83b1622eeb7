#include "anti_virus/controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "qs_config/settings.h"
#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
using anti_virus::AntiVirusCfg;
using anti_virus::AntiVirusController;
using anti_virus::FileScanningResult;
using shield_testing::TempDir;
using shield_testing::VdbHttpsServer;
using shield_testing::VdbPublisher;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_ = std::make_unique<VdbPublisher>(dir_ / "pub");
    qs_config::Settings s;
    s.vdb_public_key = pub_->pubkey();
    s.vdb_ca_file = (pub_->keys() / "ca.pem").string();
    s.vdb_connect_timeout_sec = 2;
    qs_config::SetSettingsForTest(s);
    shield_testing::WriteFile(dir_ / "eicar.com", shield_testing::kEicar);
    shield_testing::WriteFile(dir_ / "clean.txt", "clean\n");
  }
  AntiVirusCfg Cfg(const std::string& url) {
    AntiVirusCfg cfg;
    cfg.SetVdbSrvAddress(url);
    cfg.SetVdbInstallDir(dir_ / "vdb");
    cfg.SetQuarantineDir(dir_ / "q");
    return cfg;
  }
  std::string Verdict(AntiVirusController& av, const fs::path& file) {
    FileScanningResult r;
    auto st = av.ScanFile(file, &r);
    if (st.code != 0) return "code " + std::to_string(st.code);
    return r.IsFileClean() ? "clean" : r.GetMalwareInfos().at(0).GetMalwareName();
  }
  TempDir dir_;
  std::unique_ptr<VdbPublisher> pub_;
};

TEST_F(ControllerTest, SetupScanTeardown) {
  VdbHttpsServer srv(*pub_);
  AntiVirusController av(Cfg(srv.Url()));
  FileScanningResult untouched;
  untouched.SetFilePath("marker");
  EXPECT_EQ(av.ScanFile(dir_ / "eicar.com", &untouched).code, 1);
  EXPECT_EQ(untouched.GetFilePath(), "marker");

  auto st = av.SetupAntiVirusEngine();
  ASSERT_EQ(st.code, 0) << st.message;
  EXPECT_TRUE(av.IsEngineInited());
  st = av.SetupAntiVirusEngine();
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.message, "anti-virus engine has been setup before");

  FileScanningResult r;
  ASSERT_EQ(av.ScanFile(dir_ / "eicar.com", &r).code, 0);
  EXPECT_FALSE(r.IsFileClean());
  ASSERT_EQ(r.GetMalwareInfos().size(), 1u);
  EXPECT_EQ(r.GetMalwareInfos()[0].GetMalwareType(), "Malware");
  EXPECT_EQ(r.GetMalwareInfos()[0].GetMalwareAppFlags(), "");
  ASSERT_EQ(av.ScanFile(dir_ / "clean.txt", &r).code, 0);  // the same record, reset
  EXPECT_TRUE(r.IsFileClean());
  EXPECT_TRUE(r.GetMalwareInfos().empty());
  EXPECT_EQ(r.GetFilePath(), dir_ / "clean.txt");

  st = av.ScanFile(dir_ / "missing", &r);
  EXPECT_EQ(st.code, 2);  // not scanned is not clean
  EXPECT_FALSE(st.message.empty());

  EXPECT_EQ(av.TeardownAntiVirusEngine().code, 0);
  EXPECT_EQ(av.ScanFile(dir_ / "eicar.com", &r).code, 1);
  st = av.TeardownAntiVirusEngine();
  EXPECT_EQ(st.message, "anti-virus engine has not been initialized before");
}

TEST_F(ControllerTest, UnreachableServerUsesAnEarlierDatabaseIfThereIsOne) {
  {
    AntiVirusController nothing(Cfg("https://127.0.0.1:1"));
    auto st = nothing.SetupAntiVirusEngine();
    EXPECT_EQ(st.code, 3);
    EXPECT_EQ(st.message, "vdf database is not installed");
  }
  {
    VdbHttpsServer srv(*pub_);
    AntiVirusController first(Cfg(srv.Url()));
    ASSERT_EQ(first.SetupAntiVirusEngine().code, 0);
  }
  AntiVirusController later(Cfg("https://127.0.0.1:1"));
  ASSERT_EQ(later.SetupAntiVirusEngine().code, 0);
  EXPECT_FALSE(later.IsVdbInstalled());
  EXPECT_NE(Verdict(later, dir_ / "eicar.com"), "clean");
}

TEST_F(ControllerTest, SignatureServedLaterIsDetectedWithoutRestart) {
  fs::remove(pub_->dat() / "eicar.ndb");
  pub_->Publish();
  VdbHttpsServer srv(*pub_);
  AntiVirusController av(Cfg(srv.Url()), std::chrono::seconds(1));
  ASSERT_EQ(av.SetupAntiVirusEngine().code, 0);
  EXPECT_EQ(Verdict(av, dir_ / "eicar.com"), "clean");
  shield_testing::VdbPublisher::Run(std::string(SHIELD_TOOLS_DIR) + "/make_testdb.sh " + pub_->dat().string());
  pub_->Publish();
  std::string verdict;
  for (int i = 0; i < 100; ++i) {  // the update task runs every second
    verdict = Verdict(av, dir_ / "eicar.com");
    if (verdict != "clean") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(verdict, "Win.Test.EICAR_NDB-1.UNOFFICIAL");
  EXPECT_EQ(av.TeardownAntiVirusEngine().code, 0);
}

TEST_F(ControllerTest, TeardownWaitsForRunningScans) {
  VdbHttpsServer srv(*pub_);
  AntiVirusController av(Cfg(srv.Url()));
  ASSERT_EQ(av.SetupAntiVirusEngine().code, 0);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, scanned{0};
  std::thread scanner([&] {
    FileScanningResult r;
    while (!done) {
      auto st = av.ScanFile(std::string(shield_testing::kSamples) + "/clam.zip", &r);
      if (st.code == 0 && r.IsFileClean()) ++bad;  // a torn-down engine never gives a wrong verdict
      if (st.code == 0) ++scanned;
      if (st.code == 1) break;
    }
  });
  while (scanned < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(av.TeardownAntiVirusEngine().code, 0);
  scanner.join();
  done = true;
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
