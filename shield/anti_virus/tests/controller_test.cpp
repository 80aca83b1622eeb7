/*
 * Runs the anti-virus controller against a local HTTPS server that serves a freshly published test
 * database, from setup through scans to teardown. The fixture points the global settings at the
 * publisher's key and certificate authority, and each test builds its own controller on folders in
 * a temporary directory. Status codes carry most of the meaning: 1 for an engine that is not set
 * up, 2 for a file that was not scanned, 3 for a setup that found no database. Two tests add
 * threads to check teardown against scans in progress.
 */
#include "anti_virus/controller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qs_config/settings.h"
#include "qv/clock.h"
#include "qv/safe_open.h"
#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
using anti_virus::AntiVirusCfg;
using anti_virus::AntiVirusController;
using anti_virus::FileScanningResult;
using shield_testing::TempDir;
using shield_testing::VdbHttpsServer;
using shield_testing::VdbPublisher;

// Each test gets its own publisher, whose key and CA must be in the settings before a controller
// is set up, or the update would not accept this server and its database. Members are destroyed in
// reverse order, so pub_ goes before the directory it publishes from.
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
  // Folds a scan into one comparable string: "code 2" for a failed scan, "clean", or the first
  // malware name. A result that is not clean but lists no malware makes at(0) throw, which fails
  // the test.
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
  // The marker shows that a scan refused for want of an engine returns without writing to the
  // caller's record.
  untouched.SetFilePath("marker");
  EXPECT_EQ(av.ScanFile(dir_ / "eicar.com", &untouched).code, 1);
  EXPECT_EQ(untouched.GetFilePath(), "marker");

  auto st = av.SetupAntiVirusEngine();
  ASSERT_EQ(st.code, 0) << st.message;
  EXPECT_TRUE(av.IsEngineInited());
  // A second setup is a success with its own message, so callers may repeat it without harm.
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

  // The record last held a clean result, so this also shows that a failed scan does not leave the
  // old verdict behind.
  st = av.ScanFile(dir_ / "missing", &r);
  EXPECT_EQ(st.code, 2);  // not scanned is not clean
  EXPECT_FALSE(st.message.empty());
  EXPECT_FALSE(r.IsFileClean());

  EXPECT_EQ(av.TeardownAntiVirusEngine().code, 0);
  EXPECT_EQ(av.ScanFile(dir_ / "eicar.com", &r).code, 1);
  st = av.TeardownAntiVirusEngine();
  EXPECT_EQ(st.message, "anti-virus engine has not been initialized before");
}

// Nothing is expected to listen on port 1, so the update fails at once. With an empty install
// folder that ends setup with code 3; after a successful run the files on disk are enough.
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
  // False even though the engine is running: the flag does not say whether a database is present
  // on disk.
  EXPECT_FALSE(later.IsVdbInstalled());
  EXPECT_NE(Verdict(later, dir_ / "eicar.com"), "clean");
}

// The database is first published without eicar.ndb, so the sample passes as clean. Once the file
// is rebuilt and published again, the same controller has to pick it up through its periodic
// update, with no new setup call.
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
  // Allows 100 rounds of 100 ms, about 10 seconds, for an update that is due each second, and
  // stops at the first changed verdict.
  for (int i = 0; i < 100; ++i) {  // the update task runs every second
    verdict = Verdict(av, dir_ / "eicar.com");
    if (verdict != "clean") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(verdict, "Win.Test.EICAR_NDB-1.UNOFFICIAL");
  EXPECT_EQ(av.TeardownAntiVirusEngine().code, 0);
}

// Teardown is called while another thread scans in a loop. Each scan must either finish with a
// true verdict or fail; a clean verdict on the infected archive would mean that the engine was
// taken away under a scan.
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
      // Code 1 means that teardown has taken effect. This is what ends the loop and lets the join
      // below return.
      if (st.code == 1) break;
    }
  });
  while (scanned < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(av.TeardownAntiVirusEngine().code, 0);
  scanner.join();
  done = true;
  EXPECT_EQ(bad.load(), 0);
}

// A scan whose file never yields its bytes (a read that hangs; the engine's
// progress question stands in for it here) holds nothing: other scans and
// teardown go through, the controller says it is stuck once the time passes,
// and the scan is given up when it comes back.
TEST_F(ControllerTest, StuckScanHoldsNeitherScansNorTeardown) {
  VdbHttpsServer srv(*pub_);
  qv::ManualClock clock;
  AntiVirusController av(Cfg(srv.Url()), {}, anti_virus::ScanWatch{&clock, std::chrono::seconds(180)});
  ASSERT_EQ(av.SetupAntiVirusEngine().code, 0);
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, release = false;
  // Called from inside the scan: it reports that the scan has begun, then blocks until release is
  // set. Returning false means the scan was not cancelled by its caller, so the later failure
  // comes from the controller.
  AntiVirusController::Cancelled hang = [&] {
    std::unique_lock lock(mu);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return false;
  };
  anti_virus::Status stuck_status;
  bool stuck_clean = true;
  std::thread stuck([&] {
    auto fd = qv::OpenRegularFile((dir_ / "eicar.com").string());
    ASSERT_TRUE(fd.ok());
    FileScanningResult r;
    stuck_status = av.ScanFd(fd->Get(), dir_ / "eicar.com", &r, hang);
    stuck_clean = r.IsFileClean();
  });
  {
    std::unique_lock lock(mu);
    // Waits until the scan is truly inside the engine; otherwise the checks below could run before
    // there is anything stuck.
    cv.wait(lock, [&] { return reading; });
  }
  EXPECT_EQ(Verdict(av, dir_ / "eicar.com"), "Win.Test.EICAR_NDB-1.UNOFFICIAL");  // another scan at once
  EXPECT_FALSE(av.EngineStuck());
  // The limit is 180 seconds and counts as reached at equality: at 179 the engine is not stuck,
  // one second later it is. The manual clock makes this exact and needs no real waiting.
  clock.Advance(std::chrono::seconds(179));
  EXPECT_FALSE(av.EngineStuck());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(av.EngineStuck());
  EXPECT_EQ(av.TeardownAntiVirusEngine().code, 0);  // does not wait for the stuck scan
  // A new engine is set up and used while the old scan is still blocked, so the two must not
  // depend on each other.
  ASSERT_EQ(av.SetupAntiVirusEngine().code, 0);
  EXPECT_EQ(Verdict(av, dir_ / "clean.txt"), "clean");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The join must come before stuck_status and stuck_clean are read, as the scanning thread writes
  // them without a lock.
  stuck.join();
  EXPECT_EQ(stuck_status.code, 2);  // given up, never reported clean
  EXPECT_FALSE(stuck_clean);
  EXPECT_NE(stuck_status.message.find("abandoned"), std::string::npos) << stuck_status.message;
  EXPECT_FALSE(av.EngineStuck());
}

// What a user can leave where a file was named: none is read, none blocks.
TEST_F(ControllerTest, OnlyRegularFilesReachedWithoutLinksAreScanned) {
  VdbHttpsServer srv(*pub_);
  AntiVirusController av(Cfg(srv.Url()));
  ASSERT_EQ(av.SetupAntiVirusEngine().code, 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "eicar.com", dir_ / "link");
  fs::create_directory_symlink(dir_.path(), dir_ / "up");
  // Opening a fifo without a writer can block, and /dev/zero has no end. The path through "up"
  // names a regular file, but a folder on the way is a link, so checking the last component alone
  // would let it pass.
  for (const fs::path& p : {dir_ / "fifo", dir_ / "link", dir_ / "up/eicar.com", fs::path("/dev/zero")}) {
    EXPECT_EQ(Verdict(av, p), "code 2") << p;
  }
}

}  // namespace
