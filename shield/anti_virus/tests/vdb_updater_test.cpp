#include "anti_virus/vdb_updater.h"

#include <gtest/gtest.h>

#include "qs_config/settings.h"
#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
using anti_virus::LameVdbUpdater;
using shield_testing::TempDir;
using shield_testing::VdbHttpsServer;
using shield_testing::VdbPublisher;

class UpdaterTest : public shield_testing::PublisherSuite {
 protected:
  void SetUp() override {
    qs_config::Settings s;
    s.vdb_public_key = pub_->pubkey();
    s.vdb_ca_file = (pub_->keys() / "ca.pem").string();
    s.vdb_stall_timeout_sec = 2;
    qs_config::SetSettingsForTest(s);
  }
  anti_virus::Status Update(const std::string& url) {
    auto u = LameVdbUpdater::Create(url, install());
    if (!u.ok()) return anti_virus::Status::Fail(static_cast<anti_virus::Status::Code>(9), u.error().Text());
    return u->UpdateVirusDatabase();
  }
  fs::path install() { return out_ / "vdb"; }
  TempDir out_;
};

TEST_F(UpdaterTest, InstallsTheSignedDatabase) {
  VdbHttpsServer srv(*pub_);
  auto st = Update(srv.Url() + "/");  // one trailing slash is dropped
  ASSERT_TRUE(st.ok()) << st.message;
  for (const char* f : {"malware.rmd", "main.hdb", "eicar.ndb"}) EXPECT_TRUE(fs::exists(install() / f)) << f;
  EXPECT_EQ(LameVdbUpdater::GetFilenameFromPath("/av/lib/dat/main.hdb"), "main.hdb");
  EXPECT_EQ(LameVdbUpdater::GetFilenameFromPath("plain"), "");
}

TEST_F(UpdaterTest, MissingConfigurationStopsBeforeTheSdk) {
  VdbHttpsServer srv(*pub_);
  srv.Override("/av/lib/cfg/latest.cfg", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  auto st = Update(srv.Url());
  EXPECT_EQ(st.message, "failed to download vdb configuration");
  EXPECT_EQ(srv.requests(), 1);  // no database file was asked for
  EXPECT_FALSE(fs::exists(install() / "malware.rmd"));
  EXPECT_TRUE(fs::is_empty(install() / "download"));  // the error body is not kept
}

TEST_F(UpdaterTest, TamperedConfigurationOrFileIsRefused) {
  VdbHttpsServer srv(*pub_);
  std::string cfg = shield_testing::ReadFile(pub_->cfg());
  std::string tampered = cfg;
  tampered[tampered.find("version ") + 8] = '9';
  srv.Override("/av/lib/cfg/latest.cfg",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(tampered, "text/plain"); });
  EXPECT_EQ(Update(srv.Url()).message, "failed to invoke lame_vlibup_init_ex");
  EXPECT_EQ(srv.requests(), 1);

  srv.Override("/av/lib/cfg/latest.cfg",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(cfg, "text/plain"); });
  srv.Override("/av/lib/dat/main.hdb", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789abcdef0123456789abcdef:1:Evil-1\n", "text/plain");
  });
  EXPECT_EQ(Update(srv.Url()).message, "failed to invoke lame_vlibup_update");
  EXPECT_FALSE(fs::exists(install() / "malware.rmd"));
  EXPECT_FALSE(fs::exists(install() / "main.hdb"));
}

TEST_F(UpdaterTest, InstallFolderNeedsItsParent) {
  auto u = LameVdbUpdater::Create("https://127.0.0.1:1", out_ / "no/parent/vdb");
  EXPECT_FALSE(u.ok());
}

}  // namespace
