// The policy sync with a scripted server, the real store and job manager, and
// the recording stand-in viewer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "qv/testkit/eventually.h"
#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/log/logger.h"
#include "qv/agent/pidfile/pidfile.h"
#include "qv/agent/watermark/sync_job.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
namespace w = qv::agent::watermark;
using namespace std::chrono_literals;

namespace {

// Waits for an event; the limit is only a safety net.
template <class F>
bool Eventually(F ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return qv::testkit::Eventually(ok, limit);
}

class Messages : public qv::agent::log::Sink {
 public:
  void Write(const qv::agent::log::Entry& e) override {
    std::lock_guard<std::mutex> l(mu);
    all.push_back(e.message);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(all, {});
  }
  std::mutex mu;
  std::vector<std::string> all;
};

w::ScreenWatermarkCfg Policy(bool enable, const std::string& version, const std::string& text) {
  w::ScreenWatermarkCfg c;
  c.set_enable(enable);
  c.set_cfg_version(version);
  c.set_watermark_custom_text(text);
  c.set_show_device_date(true);
  return c;
}

class SyncJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = qv::testkit::TempTemplate("qv-wmsync");
    dir_ = mkdtemp(tmpl.data());
    fs::copy_file(RECORD_VIEWER, dir_ / "lumeno");
    std::ofstream(dir_ / "mode") << "record\n";
    auto s = qv::agent::storage::Store::Open({(dir_ / "kv").string(), "0123456789abcdef", 0ns, 0ns});
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = *s;
    sink_ = std::make_shared<Messages>();
    qv::agent::log::SetSink(sink_);
    qv::agent::log::SetLevel(qv::agent::log::Level::kDebug);
    w::SyncOptions o;
    o.jobs = &jobs_;
    o.store = store_;
    o.fetch = [this](const qv::Context&) { return reply_; };
    o.is_login = [this] { return login_; };
    o.parse.clock = &date_;
    o.parse.addresses = [] { return std::vector<qv::agent::helper::InterfaceAddress>{}; };
    o.viewer.viewer_path = (dir_ / "lumeno").string();
    o.viewer.pid_file = (dir_ / "lumeno.pid").string();
    o.viewer.clock = &ticks_;
    job_ = std::make_shared<w::CfgSyncCronJob>(o);
  }
  void TearDown() override {
    jobs_.StopAllDaemonJob();
    qv::agent::log::SetSink(nullptr);
    qv::agent::log::SetLevel(qv::agent::log::Level::kInfo);
    store_->Close();
    fs::remove_all(dir_);
  }

  // The running viewers (by their records whose process still runs).
  std::set<pid_t> Viewers() {
    std::set<pid_t> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      auto name = e.path().filename().string();
      if (name.rfind("record.", 0) != 0) continue;
      pid_t pid = std::stoi(name.substr(7));
      if (qv::agent::pidfile::PidIsRunning(pid)) out.insert(pid);
    }
    return out;
  }
  std::string ShownText() {
    auto v = Viewers();
    if (v.size() != 1) return "<" + std::to_string(v.size()) + " viewers>";
    std::ifstream in(dir_ / ("record." + std::to_string(*v.begin())));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("env WATERMARK_TEXT_VALUE=", 0) == 0) return l.substr(25);
    }
    return "<no text>";
  }
  bool Stored() { return store_->GetItemCopy(w::kStoreKey).ok(); }
  bool Has(const std::vector<std::string>& m, const std::string& what) {
    return std::find(m.begin(), m.end(), what) != m.end();
  }

  fs::path dir_;
  qv::ManualClock date_{std::chrono::system_clock::from_time_t(1788696000)};  // 6 September, noon UTC
  qv::ManualClock ticks_;
  qv::agent::jobmng::JobManager jobs_{30s};
  std::shared_ptr<qv::agent::storage::Store> store_;
  std::shared_ptr<Messages> sink_;
  std::shared_ptr<w::CfgSyncCronJob> job_;
  qv::Result<w::ScreenWatermarkCfg> reply_ = qv::Error("dial tcp: connection refused");
  bool login_ = true;
};

}  // namespace

TEST_F(SyncJobTest, PolicyDrivesTheViewer) {
  const auto ctx = qv::Context::Background();
  // Server down, nothing stored: nothing happens.
  job_->Do(ctx);
  EXPECT_TRUE(Viewers().empty());
  EXPECT_FALSE(Stored());

  // A policy: stored, viewer started with its text.
  reply_ = Policy(true, "v1", "Internal");
  job_->Do(ctx);
  ASSERT_TRUE(Eventually([&] { return ShownText() == "Internal 09-06"; })) << ShownText();
  EXPECT_TRUE(Stored());
  pid_t first = *Viewers().begin();

  // The same policy again: left alone.
  sink_->Take();
  job_->Do(ctx);
  EXPECT_TRUE(Has(sink_->Take(), "no need to update watermark cfg"));
  EXPECT_EQ(Viewers(), std::set<pid_t>{first});

  // Server down again (an empty 5xx is an error): the cached policy keeps the viewer.
  reply_ = qv::Error("failed to fetch screen watermark configuration");
  job_->Do(ctx);
  EXPECT_EQ(Viewers(), std::set<pid_t>{first});

  // A new version replaces the viewer; so does a new day.
  reply_ = Policy(true, "v2", "Internal");
  job_->Do(ctx);
  ASSERT_TRUE(Eventually([&] { return Viewers().size() == 1 && *Viewers().begin() != first; }));
  pid_t second = *Viewers().begin();
  date_.Advance(24h);
  job_->Do(ctx);
  ASSERT_TRUE(Eventually([&] { return ShownText() == "Internal 09-07"; })) << ShownText();
  EXPECT_NE(*Viewers().begin(), second);

  // Logged out: viewer removed, the stored copy keeps the server's value.
  login_ = false;
  job_->Do(ctx);
  ASSERT_TRUE(Eventually([&] { return Viewers().empty(); }));
  w::ScreenWatermarkCfg kept;
  ASSERT_TRUE(kept.ParseFromString(*store_->GetItemCopy(w::kStoreKey)));
  EXPECT_TRUE(kept.enable());

  // Logged in again with an enabled policy that yields no text: the old
  // viewer does not stay on screen.
  login_ = true;
  job_->Do(ctx);
  ASSERT_TRUE(Eventually([&] { return Viewers().size() == 1; }));
  reply_ = Policy(true, "v3", "");
  reply_->set_show_device_date(false);
  sink_->Take();
  job_->Do(ctx);
  EXPECT_TRUE(Has(sink_->Take(), "failed to update watermark cfg"));
  ASSERT_TRUE(Eventually([&] { return Viewers().empty(); }));
  job_->Do(ctx);
  EXPECT_TRUE(Has(sink_->Take(), "no need to update watermark cfg"));
}

TEST_F(SyncJobTest, LogoutReplyForgetsThePolicy) {
  const auto ctx = qv::Context::Background();
  reply_ = Policy(true, "v1", "Internal");
  job_->Do(ctx);
  ASSERT_TRUE(Eventually([&] { return Viewers().size() == 1; }));
  reply_ = qv::agent::bridge::remote::ErrUserLogout();
  job_->Do(ctx);
  ASSERT_TRUE(Eventually([&] { return Viewers().empty(); }));
  EXPECT_FALSE(Stored());
  // After the next login the same policy is new again.
  reply_ = Policy(true, "v1", "Internal");
  job_->Do(ctx);
  ASSERT_TRUE(Eventually([&] { return Viewers().size() == 1; }));
}

TEST_F(SyncJobTest, StoredPolicyServesWhenTheServerIsDown) {
  w::ScreenWatermarkCfg cfg = Policy(true, "v9", "Cached");
  ASSERT_TRUE(store_->SetItem(w::kStoreKey, cfg.SerializeAsString(), -1ns).ok());
  job_->Do(qv::Context::Background());
  ASSERT_TRUE(Eventually([&] { return ShownText() == "Cached 09-06"; })) << ShownText();
}
