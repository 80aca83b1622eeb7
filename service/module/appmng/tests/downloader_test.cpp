// Downloads against the stand-in management server over loopback HTTPS.
#include "qv/appmng/downloader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "qv/mgmtserver/stand_in.h"
#include "qv/testkit/temp_dir.h"

namespace qv::appmng {
namespace {

using nlohmann::json;

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    for (int i = 0; i < 9000; ++i) package_ += static_cast<char>(i * 7 % 251);
    std::ofstream(dir_.File("served.pkg"), std::ios::binary) << package_;
    ASSERT_TRUE(MakePrivateDir(dir_.File("dl")).ok());
    path_ = dir_.File("dl/p.pkg");
  }
  DownloadOptions Options(int64_t size) {
    DownloadOptions o;
    o.url = server_.BaseURL() + "/files/p.pkg";
    o.path = path_;
    o.size = size;
    o.retries = 2;
    o.attempt_timeout = std::chrono::seconds(30);
    std::string ca = server_.CAText();
    o.server_check = [ca] {
      net::ServerCheck c;
      c.expected_name = "localhost";
      auto pool = std::make_shared<helper::CertPool>();
      pool->AppendCertsFromPEM(ca);
      c.pool = pool;
      return c;
    };
    return o;
  }
  // The Range header of each request for the file, "" when none.
  std::vector<std::string> Ranges() {
    std::vector<std::string> out;
    for (const json& r : server_.Records("/files/p.pkg")) {
      std::string range;
      for (const json& h : r["headers"])
        if (h[0].get<std::string>() == "Range" || h[0].get<std::string>() == "range") range = h[1];
      out.push_back(range);
    }
    return out;
  }
  void Serve(json extra = json::object(), bool append = false) {
    extra["file"] = dir_.File("served.pkg");
    server_.Reply("/files/p.pkg", extra, append);
  }

  mgmtserver::StandIn server_;
  testkit::TempDir dir_;
  std::string package_, path_;
};

TEST_F(DownloaderTest, UnknownSizeDownloadsWholeWithoutRange) {
  Serve();
  ASSERT_TRUE(DownloadFile(Context::Background(), Options(0)).ok());
  EXPECT_EQ(Read(path_), package_);
  EXPECT_EQ(Ranges(), std::vector<std::string>{""});
}

TEST_F(DownloaderTest, UnknownSizeStopsAtTheCap) {
  struct Case {
    int64_t cap;
    std::string error;  // "" for a download that completes
  } cases[] = {
      {9000, ""},  // exactly the package
      {8999, "download of unknown size longer than 8999 bytes"},
      {1, "download of unknown size longer than 1 bytes"},
  };
  for (const Case& c : cases) {
    (void)server_.Command({{"op", "clear"}});  // the records of this case alone
    Serve();
    DownloadOptions o = Options(0);
    o.max_unsized = c.cap;
    Error e = DownloadFile(Context::Background(), o);
    EXPECT_EQ(e.ok() ? "" : e.Text(), c.error) << c.cap;
    EXPECT_EQ(Ranges().size(), 1u) << c.cap;  // past the cap no attempt is retried
    if (c.error.empty()) EXPECT_EQ(Read(path_), package_);
    else EXPECT_FALSE(Exists(path_)) << c.cap;
    (void)unlink(path_.c_str());
  }
}

TEST_F(DownloaderTest, FailedDownloadFromZeroLeavesNoFile) {
  server_.Reply("/files/p.pkg", {{"status", 404}, {"body", "gone"}});
  Error e = DownloadFile(Context::Background(), Options(0));
  EXPECT_EQ(e.Text(), "bad status: 404");
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(Ranges().size(), 3u);  // retries + 1 attempts
}

TEST_F(DownloaderTest, ResumeTable) {
  const int64_t n = static_cast<int64_t>(package_.size());
  struct Case {
    const char* name;
    std::string partial;  // left by an earlier push
    json reply;
    std::vector<std::string> ranges;
  } cases[] = {
      {"fresh", "", json::object(), {"bytes=0-8999"}},
      {"resume from a partial file", package_.substr(0, 4000), json::object(), {"bytes=4000-8999"}},
      {"partial longer than the package restarts", package_ + "junk", json::object(), {"bytes=0-8999"}},
      {"partial of foreign bytes longer than size", std::string(n + 1, 'z'), json::object(), {"bytes=0-8999"}},
      {"server ignoring the range restarts from zero", package_.substr(0, 4000), json{{"ignore_range", true}},
       {"bytes=4000-8999"}},
      {"complete partial moves without a request", package_, json::object(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Command({{"op", "clear"}});
    Serve(c.reply);
    (void)unlink(path_.c_str());  // a leftover of the case before
    if (!c.partial.empty()) std::ofstream(path_ + ".download", std::ios::binary) << c.partial;
    StreamDigest digest;
    DownloadOptions o = Options(n);
    o.digest = &digest;
    Error e = DownloadFile(Context::Background(), o);
    ASSERT_TRUE(e.ok()) << e.Text();
    EXPECT_EQ(Read(path_), package_);
    EXPECT_FALSE(Exists(path_ + ".download"));
    EXPECT_EQ(Ranges(), c.ranges);
    // The digests taken on the way are those of the whole file.
    PackageDigests d = digest.Finish();
    EXPECT_EQ(d.md5_hex, *FileMd5(path_));
    EXPECT_EQ(d.size, package_.size());
  }
}

TEST_F(DownloaderTest, CutConnectionResumesOnTheNextAttempt) {
  Serve({{"cut_after", 3000}, {"times", 1}});
  Serve(json::object(), true);
  StreamDigest digest;
  DownloadOptions o = Options(static_cast<int64_t>(package_.size()));
  o.digest = &digest;
  Error e = DownloadFile(Context::Background(), o);
  ASSERT_TRUE(e.ok()) << e.Text();
  EXPECT_EQ(digest.Finish().md5_hex, *FileMd5(path_));
  EXPECT_EQ(Read(path_), package_);
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-8999", "bytes=3000-8999"}));
}

TEST_F(DownloaderTest, EveryAttemptCutKeepsThePartialForALaterPush) {
  Serve({{"cut_after", 1000}});
  Error e = DownloadFile(Context::Background(), Options(static_cast<int64_t>(package_.size())));
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(Exists(path_));
  // Each attempt added what it got before the cut.
  EXPECT_EQ(Read(path_ + ".download"), package_.substr(0, 3000));
}

TEST_F(DownloaderTest, RefusesPlainHttpAndOtherCertificates) {
  Serve();
  int plain = server_.Listen(nullptr);
  DownloadOptions o = Options(0);
  o.url = "http://127.0.0.1:" + std::to_string(plain) + "/files/p.pkg";
  EXPECT_NE(DownloadFile(Context::Background(), o).Text().find("unsupported protocol scheme"), std::string::npos);
  o.allow_plain_http = true;
  EXPECT_TRUE(DownloadFile(Context::Background(), o).ok());
  DownloadOptions wrong = Options(0);
  wrong.server_check = [] {
    net::ServerCheck c;
    c.expected_name = "localhost";
    c.pool = std::make_shared<helper::CertPool>();  // trusts nothing
    return c;
  };
  EXPECT_FALSE(DownloadFile(Context::Background(), wrong).ok());
  EXPECT_FALSE(Exists(path_));
}

TEST_F(DownloaderTest, CancelledContextEndsAHangingDownload) {
  int hang = server_.Listen("mgmt", true);
  DownloadOptions o = Options(0);
  o.url = "https://localhost:" + std::to_string(hang) + "/files/p.pkg";
  o.attempt_timeout = std::chrono::milliseconds(0);  // no limit: only the context ends it
  Context ctx = Context::Background().Child();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  Error e = DownloadFile(ctx, o);
  canceller.join();
  EXPECT_NE(e.Text().find("context canceled"), std::string::npos) << e.Text();
  EXPECT_FALSE(Exists(path_));
}

}  // namespace
}  // namespace qv::appmng
