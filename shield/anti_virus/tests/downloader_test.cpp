/*
 * Exercises LameDownloader against the local HTTPS server, covering a good transfer and the ways
 * one can fail: a wrong status, an untrusted certificate, a stalled server and a target that
 * cannot be opened. The tests compare the message as well as the outcome, and where the output
 * folder exists a failure must leave it empty.
 */
#include "anti_virus/downloader.h"

#include <gtest/gtest.h>

#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
using anti_virus::DownloadLimits;
using anti_virus::LameDownloader;
using shield_testing::TempDir;
using shield_testing::VdbHttpsServer;
using shield_testing::VdbPublisher;

class DownloaderTest : public shield_testing::PublisherSuite {
 protected:
  // Trusts the publisher's private CA and keeps the stall limit at one second, so that the stall
  // test ends quickly.
  DownloadLimits Trusting() {
    DownloadLimits l;
    l.ca_file = (pub_->keys() / "ca.pem").string();
    l.connect_timeout = std::chrono::seconds(5);
    l.stall_timeout = std::chrono::seconds(1);
    return l;
  }
  TempDir out_;
};

TEST_F(DownloaderTest, Status200LandsUnderItsName) {
  VdbHttpsServer srv(*pub_);
  LameDownloader d(Trusting());
  auto st = d.DownloadFile(srv.Url() + "/av/lib/dat/main.hdb", (out_ / "main.hdb").string());
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(shield_testing::ReadFile(out_ / "main.hdb"), shield_testing::ReadFile(pub_->dat() / "main.hdb"));
  // A leftover ".part" file would mean that the finished download was copied or abandoned instead
  // of renamed.
  EXPECT_FALSE(fs::exists(out_ / "main.hdb.part"));
}

TEST_F(DownloaderTest, FailuresLeaveNoFileBehind) {
  VdbHttpsServer srv(*pub_);
  // The redirect points at a file the server does have, so a downloader that followed it would
  // succeed. The expected 301 message proves that it does not.
  srv.Override("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/av/lib/dat/main.hdb");
  });
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/nothing-here", "invalid http response code: 404 from LameDownloader"},
      {"/moved", "invalid http response code: 301 from LameDownloader"},
  };
  for (const auto& c : cases) {
    LameDownloader d(Trusting());
    auto st = d.DownloadFile(srv.Url() + c.path, (out_ / "x").string());
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(st.message, c.message);
    EXPECT_TRUE(fs::is_empty(out_.path())) << c.path;
  }
}

TEST_F(DownloaderTest, UntrustedCertificateFailsWithCurlsText) {
  VdbHttpsServer srv(*pub_);
  DownloadLimits l = Trusting();
  l.ca_file.clear();  // the system authorities do not know the private one
  LameDownloader d(l);
  auto st = d.DownloadFile(srv.Url() + "/av/lib/dat/main.hdb", (out_ / "x").string());
  EXPECT_EQ(st.message.rfind("failed to perform lame download request, error: ", 0), 0u) << st.message;
  EXPECT_NE(st.message.find("certificate"), std::string::npos) << st.message;
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

// The server sends one byte and then stays silent for up to 500 waits of 10 ms, about 5 seconds.
// Returning in under 4 seconds shows that the client's own one-second stall limit ended the
// transfer, not the server.
TEST_F(DownloaderTest, StalledServerTimesOut) {
  VdbHttpsServer srv(*pub_);
  std::atomic<bool> release{false};
  srv.Override("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    });
  });
  LameDownloader d(Trusting());
  auto t0 = std::chrono::steady_clock::now();
  auto st = d.DownloadFile(srv.Url() + "/stall", (out_ / "x").string());
  // Lets the handler leave its wait early instead of sitting out the remaining seconds.
  release = true;
  EXPECT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

// The downloader does not create missing parent folders; it reports that the target cannot be
// opened.
TEST_F(DownloaderTest, UnwritableTargetIsReported) {
  VdbHttpsServer srv(*pub_);
  LameDownloader d(Trusting());
  auto st = d.DownloadFile(srv.Url() + "/av/lib/dat/main.hdb", (out_ / "no/such/folder/x").string());
  EXPECT_EQ(st.message, "failed to open download target file");
}

}  // namespace
