/*
 * Runs the database updater against a local HTTPS server that serves a signed virus database, and
 * checks what it reports and what it leaves on disk. The suite's publisher supplies the genuine
 * files and keys; tests replace single server paths to simulate missing, altered or oversized
 * replies. Settings must be in place before an updater is created, which the fixture does ahead of
 * the test body. Outcomes are read from the status message, the server's request count and the
 * install folder, which persists between updates of one test.
 */
#include "anti_virus/vdb_updater.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "qs_config/loggers.h"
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
    // The public key and the CA file both come from the publisher, so its signature and the
    // server's certificate can be verified. The short stall limit keeps a silent transfer from
    // slowing the suite.
    qs_config::Settings s;
    s.vdb_public_key = pub_->pubkey();
    s.vdb_ca_file = (pub_->keys() / "ca.pem").string();
    s.vdb_stall_timeout_sec = 2;
    qs_config::SetSettingsForTest(s);
  }
  anti_virus::Status Update(const std::string& url) {
    // A new updater is made for each call, so nothing but the install folder carries over between
    // two updates. A failed creation is turned into a status with code 9 and the error's text,
    // which lets tests compare one message whichever step failed.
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
  // A path without a slash yields an empty name, not the path itself.
  EXPECT_EQ(LameVdbUpdater::GetFilenameFromPath("plain"), "");
}

TEST_F(UpdaterTest, MissingConfigurationStopsBeforeTheSdk) {
  VdbHttpsServer srv(*pub_);
  // The 404 carries a body on purpose: it must be treated as a failure and not be saved as a
  // configuration.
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
  // "version " is 8 characters long, so this overwrites the first character of the version value.
  // The configuration keeps its length and layout, but its text no longer matches what was signed.
  tampered[tampered.find("version ") + 8] = '9';
  srv.Override("/av/lib/cfg/latest.cfg",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(tampered, "text/plain"); });
  EXPECT_EQ(Update(srv.Url()).message, "failed to invoke lame_vlibup_init_ex");
  // A single request means the bad configuration was refused before any database file was fetched.
  EXPECT_EQ(srv.requests(), 1);

  // The genuine configuration is served again so that main.hdb is the only thing wrong in the
  // second update.
  srv.Override("/av/lib/cfg/latest.cfg",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(cfg, "text/plain"); });
  srv.Override("/av/lib/dat/main.hdb", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789abcdef0123456789abcdef:1:Evil-1\n", "text/plain");
  });
  EXPECT_EQ(Update(srv.Url()).message, "failed to invoke lame_vlibup_update");
  // One bad file fails the whole update: malware.rmd was not altered, yet it must not be installed
  // either.
  EXPECT_FALSE(fs::exists(install() / "malware.rmd"));
  EXPECT_FALSE(fs::exists(install() / "main.hdb"));
}

// A database file that fails to download is logged with the download's own
// message and nothing else; the update goes on without it.
TEST_F(UpdaterTest, FailedFileDownloadLogsItsOwnMessage) {
  VdbHttpsServer srv(*pub_);
  srv.Override("/av/lib/dat/main.hdb", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // The ring keeps the last 64 messages. With only level and text in the pattern, a line can be
  // compared exactly; the formatter adds the newline.
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  ring->set_pattern("%l %v");
  auto log = qs_config::Logger(qs_config::kDefaultLoggerName);
  // The logger is shared by the process, so the sink is added for one update only. pop_back
  // removes whichever sink is last, so nothing else may add one in between.
  log->sinks().push_back(ring);
  (void)Update(srv.Url());
  log->sinks().pop_back();
  auto lines = ring->last_formatted();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error invalid http response code: 404 from LameDownloader\n"),
            lines.end())
      << ::testing::PrintToString(lines);
}

// A hostile server streams without end, or declares more than it may: each
// download stops at its cap, and nothing it sent stays on disk.
TEST_F(UpdaterTest, HostileServerIsCutOffAndLeavesNothingBehind) {
  VdbHttpsServer srv(*pub_);
  const std::string cfg = shield_testing::ReadFile(pub_->cfg());
  // Written on the server's threads and read by the test, hence atomic.
  std::atomic<uint64_t> served{0};
  auto endless = [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, '#');
      // Bounded so a regression ends too: 256 MiB, far past every cap.
      for (int i = 0; i < 4096; ++i) {
        // A failed write means the client has gone; returning false ends the response.
        if (!sink.write(block.data(), block.size())) return false;
        served += block.size();
      }
      sink.done();
      return true;
    });
  };
  auto declared = [&](const httplib::Request&, httplib::Response& res) {
    // The length is announced up front, so a client can refuse before reading the body. The
    // provider is called again until 3 GiB are delivered, one 64 KiB block a call.
    res.set_content_provider(uint64_t{3} << 30, "application/octet-stream",
                             [&](size_t, size_t, httplib::DataSink& sink) {
                               static const std::string block(64 * 1024, '#');
                               served += block.size();
                               return sink.write(block.data(), block.size());
                             });
  };
  // Also fills the main.hdb slot in the configuration cases, where the update fails before that
  // file matters.
  auto signed_cfg = [&](const httplib::Request&, httplib::Response& res) { res.set_content(cfg, "text/plain"); };
  struct Case {
    const char* name;
    std::function<void(const httplib::Request&, httplib::Response&)> cfg, main;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"endless configuration", endless, signed_cfg, "failed to download vdb configuration"},
           {"declared 3 GiB configuration", declared, signed_cfg, "failed to download vdb configuration"},
           {"endless database file", signed_cfg, endless, "failed to invoke lame_vlibup_update"},
           {"declared 3 GiB database file", signed_cfg, declared, "failed to invoke lame_vlibup_update"},
       }) {
    SCOPED_TRACE(c.name);
    // The counter is shared by the cases, so it starts again from zero for each.
    served = 0;
    srv.Override("/av/lib/cfg/latest.cfg", c.cfg);
    srv.Override("/av/lib/dat/main.hdb", c.main);
    EXPECT_EQ(Update(srv.Url()).message, c.message);
    // 64 MiB is 1024 blocks, a quarter of what the endless reply could send. The slack matters
    // because the count includes blocks still in socket buffers that the client never accepted.
    EXPECT_LT(served.load(), uint64_t{64} << 20);  // the transfer was cut, not read to its end
    EXPECT_TRUE(fs::is_empty(install() / "download"));
    EXPECT_FALSE(fs::exists(install() / "malware.rmd"));
  }
  // A configuration whose signature fails is not kept either.
  std::string tampered = cfg;
  tampered[tampered.find("version ") + 8] = '9';
  srv.Override("/av/lib/cfg/latest.cfg",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(tampered, "text/plain"); });
  EXPECT_EQ(Update(srv.Url()).message, "failed to invoke lame_vlibup_init_ex");
  EXPECT_TRUE(fs::is_empty(install() / "download"));
}

TEST_F(UpdaterTest, InstallFolderNeedsItsParent) {
  // Elsewhere the install folder is missing too, but its parent, the temporary folder, exists.
  // Here two levels above it are absent, and creation has to fail.
  auto u = LameVdbUpdater::Create("https://127.0.0.1:1", out_ / "no/parent/vdb");
  EXPECT_FALSE(u.ok());
}

}  // namespace
