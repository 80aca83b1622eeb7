// The engine layer against the real libclamav, checked against clamscan on
// the same database and files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "lame/lame.h"
#include "qv/safe_open.h"
#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
using shield_testing::TempDir;
using shield_testing::VdbPublisher;

struct Copier {
  fs::path from, to;
  std::vector<std::string> asked;
};

long CopyFromDat(void* ctx, const char* name) {
  auto* c = static_cast<Copier*>(ctx);
  c->asked.push_back(name);
  fs::copy_file(c->from / name, c->to / name, fs::copy_options::overwrite_existing);
  return 0;
}

class EngineTest : public shield_testing::PublisherSuite {
 protected:
  static void SetUpTestSuite() {
    PublisherSuite::SetUpTestSuite();
    install_ = *dir_ / "install";
    fs::create_directories(install_ / "download");
    ASSERT_EQ(Install(), LAME_OK) << lame_last_error();
  }
  // One update through the layer, files copied from the publisher.
  static long Install(std::vector<std::string>* asked = nullptr) {
    Copier c{pub_->dat(), install_ / "download", {}};
    void* h = lame_vlibup_create();
    (void)lame_vlibup_param_set(h, ("pubkey=" + pub_->pubkey()).c_str());
    long rc = lame_vlibup_init_ex(h, install_.c_str(), pub_->cfg().c_str(), &CopyFromDat, &c);
    if (rc >= 0) rc = lame_vlibup_update(h, (install_ / "download").c_str());
    lame_vlibup_free(h);
    if (asked) *asked = c.asked;
    return rc;
  }
  static inline fs::path install_;
};

struct Engine {
  void* res = nullptr;
  void* eng = nullptr;
  explicit Engine(const fs::path& install) {
    res = lame_load_resource((install / "malware.rmd").c_str());
    if (res) eng = lame_create(res);
    if (eng && (lame_init(eng) < 0 || lame_param_set(eng, "fast=0") < 0)) {
      lame_destroy(eng);
      eng = nullptr;
    }
  }
  ~Engine() {
    if (eng) lame_destroy(eng);
    if (res) lame_unload_resource(res);
  }
};

// clamscan's verdict per file: the name, or "" for clean. The database is
// given file by file: clamscan would read the index "malware.rmd" as one of
// its own (old archive-metadata) databases.
std::map<std::string, std::string> Clamscan(const fs::path& db, const std::vector<std::string>& files) {
  std::string cmd = "clamscan --no-summary --stdout";
  for (const char* name : {"main.hdb", "eicar.ndb"}) cmd += " -d " + (db / name).string();
  for (const auto& f : files) cmd += " '" + f + "'";
  std::map<std::string, std::string> out;
  std::istringstream lines(shield_testing::Shell(cmd + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.rfind(": ");
    if (colon == std::string::npos) continue;
    std::string file = line.substr(0, colon), verdict = line.substr(colon + 2);
    if (verdict == "OK") {
      out[file] = "";
    } else if (verdict.ends_with(" FOUND")) {
      out[file] = verdict.substr(0, verdict.size() - 6);
    }
  }
  return out;
}

TEST_F(EngineTest, VerdictsMatchClamscanOnTheSameDatabase) {
  Engine e(install_);
  ASSERT_NE(e.eng, nullptr) << lame_last_error();
  TempDir files;
  shield_testing::WriteFile(files / "eicar.com", shield_testing::kEicar);
  shield_testing::WriteFile(files / "clean.txt", "nothing to see here\n");
  std::vector<std::string> paths = {(files / "eicar.com").string(), (files / "clean.txt").string(), "/etc/hostname"};
  for (const auto& entry : fs::directory_iterator(shield_testing::kSamples)) paths.push_back(entry.path().string());
  auto expected = Clamscan(install_, paths);
  ASSERT_EQ(expected.size(), paths.size());
  for (const auto& p : paths) {
    lame_scan_result r{};
    long rc = lame_scan_file(e.eng, p.c_str(), &r);
    ASSERT_NE(rc, LAME_E_SCAN) << p << ": " << r.error;
    EXPECT_EQ(rc >= 0 ? std::string(r.vname) : "", expected[p]) << p;
  }
  for (const char* name : {"clam.exe", "clam.zip", "clam.tar.gz", "clam.pdf"}) {
    EXPECT_NE(expected[std::string(shield_testing::kSamples) + "/" + name], "") << name;
  }
  lame_scan_result r{};
  ASSERT_GE(lame_scan_file(e.eng, (files / "eicar.com").c_str(), &r), 0);
  EXPECT_STREQ(r.vname, "Win.Test.EICAR_NDB-1.UNOFFICIAL");
  EXPECT_STREQ(r.mklass, "Malware");
  ASSERT_GE(lame_scan_file(e.eng, (std::string(shield_testing::kSamples) + "/clam.zip").c_str(), &r), 0);
  EXPECT_STREQ(r.mklass, "Trojan");
  EXPECT_STREQ(r.kclass_desc, "Win Trojan");
}

TEST_F(EngineTest, UnreadableFileIsAnErrorNotClean) {
  Engine e(install_);
  ASSERT_NE(e.eng, nullptr);
  lame_scan_result r{};
  EXPECT_EQ(lame_scan_file(e.eng, "/nonexistent/file", &r), LAME_E_SCAN);
  EXPECT_STRNE(r.error, "");
}

// What a user can put where a scanned file was: each is refused at once, on
// the descriptor, never read through nor waited on.
TEST_F(EngineTest, OnlyARegularFileReachedWithoutLinksIsScanned) {
  Engine e(install_);
  ASSERT_NE(e.eng, nullptr);
  TempDir d;
  shield_testing::WriteFile(d / "eicar.com", shield_testing::kEicar);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink(d / "eicar.com", d / "link");
  fs::create_directory_symlink(d.path(), d / "parent");
  fs::create_directory(d / "folder");
  struct Case {
    std::string path;
    long rc;
  } cases[] = {
      {(d / "eicar.com").string(), LAME_OK},
      {(d / "fifo").string(), LAME_E_SCAN},          // no writer: a blocking open would wait for ever
      {(d / "link").string(), LAME_E_SCAN},          // the last component a link
      {(d / "parent/eicar.com").string(), LAME_E_SCAN},  // a folder on the way a link
      {(d / "folder").string(), LAME_E_SCAN},
      {"/dev/zero", LAME_E_SCAN},                    // never ends
  };
  for (const auto& c : cases) {
    lame_scan_result r{};
    EXPECT_EQ(lame_scan_file(e.eng, c.path.c_str(), &r), c.rc) << c.path << ": " << r.error;
  }
}

// A file past the engine's size limit is not read in full: it must never
// come back clean, whatever it holds.
TEST_F(EngineTest, FileTooLargeToScanIsNotClean) {
  Engine e(install_);
  ASSERT_NE(e.eng, nullptr);
  TempDir d;
  for (uint64_t mib : {101ull, 200ull, 4096ull}) {
    fs::path p = d / ("eicar-" + std::to_string(mib));
    shield_testing::WriteFile(p, shield_testing::kEicar);
    fs::resize_file(p, mib << 20);  // sparse: no disk cost
    lame_scan_result r{};
    EXPECT_EQ(lame_scan_file(e.eng, p.c_str(), &r), LAME_E_SCAN) << mib;
    EXPECT_NE(std::string(r.error).find("not scanned in full"), std::string::npos) << r.error;
  }
}

long Abandon(void* ctx, unsigned long long) { return ++*static_cast<int*>(ctx) > 0 ? 1 : 0; }

TEST_F(EngineTest, DescriptorScanReportsAndCanBeAbandoned) {
  Engine e(install_);
  ASSERT_NE(e.eng, nullptr);
  TempDir d;
  shield_testing::WriteFile(d / "eicar.com", shield_testing::kEicar);
  auto fd = qv::OpenRegularFile((d / "eicar.com").string());
  ASSERT_TRUE(fd.ok());
  lame_scan_result r{};
  ASSERT_EQ(lame_scan_fd(e.eng, fd->Get(), "eicar.com", nullptr, nullptr, &r), LAME_OK) << r.error;
  EXPECT_STREQ(r.vname, "Win.Test.EICAR_NDB-1.UNOFFICIAL");
  int calls = 0;
  lame_scan_result abandoned{};
  EXPECT_EQ(lame_scan_fd(e.eng, fd->Get(), "eicar.com", &Abandon, &calls, &abandoned), LAME_E_SCAN);
  EXPECT_STREQ(abandoned.error, "scan abandoned");
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineTest, UpdateAsksOnlyForChangedFilesAndRefusesBadOnes) {
  std::vector<std::string> asked;
  ASSERT_EQ(Install(&asked), LAME_OK);
  EXPECT_TRUE(asked.empty());  // nothing changed since set-up
  // A file that does not match the signed configuration is refused and the
  // installed database stays as it was.
  std::string before = shield_testing::ReadFile(install_ / "main.hdb");
  std::string good = shield_testing::ReadFile(pub_->dat() / "main.hdb");
  shield_testing::WriteFile(pub_->dat() / "main.hdb", good + "0123456789abcdef0123456789abcdef:1:Extra-1\n");
  pub_->Publish();
  shield_testing::WriteFile(pub_->dat() / "main.hdb", good + "0123456789abcdef0123456789abcdef:1:Evil-1\n");
  EXPECT_EQ(Install(&asked), LAME_E_FILE);
  EXPECT_EQ(asked, std::vector<std::string>{"main.hdb"});
  EXPECT_EQ(shield_testing::ReadFile(install_ / "main.hdb"), before);
  EXPECT_FALSE(fs::exists(install_ / "download/main.hdb"));
  // Restore the publisher for the other cases.
  shield_testing::WriteFile(pub_->dat() / "main.hdb", good);
  pub_->Publish();
  ASSERT_EQ(Install(), LAME_OK);
}

TEST_F(EngineTest, MissingIndexOrFileGivesNoResource) {
  EXPECT_EQ(lame_load_resource((*dir_ / "nowhere/malware.rmd").c_str()), nullptr);
  TempDir broken;
  fs::copy_file(install_ / "malware.rmd", broken / "malware.rmd");
  EXPECT_EQ(lame_load_resource((broken / "malware.rmd").c_str()), nullptr);
  EXPECT_NE(std::string(lame_last_error()), "");
}

}  // namespace
