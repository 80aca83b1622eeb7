#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>

#include "qv/agent/g/context.h"
#include "qv/agent/ipc/event_handler.h"
#include "qv/agent/log/logger.h"

using namespace qv::agent;
using namespace std::chrono_literals;
namespace wire = qv::ipc;
using qv::agent::ipc::EventHandlerDaemonJob;
using qv::agent::ipc::EventHandlerOptions;
using qv::agent::ipc::kEventHandlerJobName;
using qv::agent::ipc::kLoginSyncJobs;
using qv::agent::ipc::CookieExpiry;

namespace {

// The parent end: records the event types it receives.
class Parent : public wire::EventProc {
 public:
  qv::Error OnEventIPCJson(wire::Node&, const wire::DataJson& e) override {
    std::lock_guard lock(mu);
    got.push_back(e.EventType);
    cv.notify_all();
    return {};
  }
  qv::Error OnEventIPCProtobuf(wire::Node&, uint16_t, const uint8_t*, size_t) override { return {}; }
  size_t Count(uint16_t type) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(got.begin(), got.end(), type));
  }
  bool WaitFor(uint16_t type, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return static_cast<size_t>(std::count(got.begin(), got.end(), type)) >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint16_t> got;
};

class RecordingCron : public jobmng::BaseCronJob {
 public:
  // `during` (when set) runs in each run, after it was recorded.
  RecordingCron(std::string name, std::vector<std::string>* log, std::mutex* mu,
                std::function<void(const std::string&)>* during = nullptr)
      : BaseCronJob(std::move(name), 600s, std::chrono::system_clock::now()), log_(log), mu_(mu), during_(during) {}
  void Do(const qv::Context&) override {
    {
      std::lock_guard lock(*mu_);
      log_->push_back(CronJobName());
    }
    if (during_ != nullptr && *during_) (*during_)(CronJobName());
  }

 private:
  std::vector<std::string>* log_;
  std::mutex* mu_;
  std::function<void(const std::string&)>* during_;
};

class Blocker : public jobmng::StandardDaemonJob {
 public:
  Blocker() : StandardDaemonJob("BLOCKER", 50) {}
  std::atomic<bool> stopped{false};

 protected:
  void Run(const qv::Context& ctx) override {
    ctx.Wait();
    stopped = true;
  }
};

class AgentIpcHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)g::SwapParentProcCtx(g::ParentProcCtx{});  // logged out, as at start
    auto p = wire::CreateNode(std::nullopt, false);
    ASSERT_TRUE(p.ok());
    parent_node_ = std::move(*p);
    for (uint16_t t : {1, 2, 4}) ASSERT_TRUE(parent_node_->RegisterEventProc(t, &parent_, true).ok());
    ASSERT_TRUE(parent_node_->StartChannelRead().ok());
    auto fds = parent_node_->RemoteHandle();
    ASSERT_TRUE(fds.ok());
    EventHandlerOptions opts;
    opts.read_fd = (*fds)[0];
    opts.write_fd = (*fds)[1];
    opts.heartbeat = 50ms;
    opts.exit_process = [this](int code) { exit_code_ = code; };
    opts.set_trusted_ca = [this](const std::vector<std::string>& pems) { cas_ = pems; };
    auto job = EventHandlerDaemonJob::New(jobs_, opts);
    ASSERT_TRUE(job.ok()) << job.error().Text();
    job_ = *job;
    ASSERT_TRUE(jobs_.RegisterDaemonJob(job_).ok());
    for (const auto& n : kLoginSyncJobs) {
      ASSERT_TRUE(jobs_.RegisterCronJob(std::make_shared<RecordingCron>(n, &runs_, &runs_mu_, &during_run_)).ok());
    }
  }
  void TearDown() override {
    jobs_.StopAllDaemonJob();
    (void)parent_node_->Close();
  }
  wire::DataJson_UpdateUserToken Session(bool logout, int64_t build = 7) {
    return wire::DataJson_UpdateUserToken{"zt.example.com", "dev-1", "3.1.0", build, logout, {{"sid", "secret", "/", "zt.example.com", 0}}};
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(runs_mu_);
    return runs_;
  }
  // Events of one type are applied in order; a heartbeat sent after them
  // cannot overtake the whole queue, so waiting on the context is enough.
  bool WaitLogin(bool want) {
    for (int i = 0; i < 500; ++i) {
      if (g::LoadParentProcCtx()->IsLogin == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Parent parent_;
  std::unique_ptr<wire::Node> parent_node_;
  jobmng::JobManager jobs_{30s};
  std::shared_ptr<EventHandlerDaemonJob> job_;
  std::mutex runs_mu_;
  std::vector<std::string> runs_;
  std::atomic<int> exit_code_{-1};
  std::vector<std::string> cas_;
  std::function<void(const std::string&)> during_run_;
};

}  // namespace

TEST_F(AgentIpcHandlerTest, StartedHeartbeatsAndQuitNotice) {
  jobs_.StartDaemonJob(kEventHandlerJobName);
  ASSERT_TRUE(parent_.WaitFor(wire::Event_ChildToParent_Started, 1));
  ASSERT_TRUE(parent_.WaitFor(wire::Event_ChildToParent_Heartbeat, 3));
  jobs_.StopDaemonJob(kEventHandlerJobName);
  ASSERT_TRUE(parent_.WaitFor(wire::Event_ChildToParent_Quit, 1));
  EXPECT_EQ(parent_.got.front(), wire::Event_ChildToParent_Started);
}

TEST_F(AgentIpcHandlerTest, LoginChangesRunTheSyncJobsOnce) {
  ASSERT_TRUE(parent_node_->SendDataJson(wire::Event_ParentToChild_UpdateUserToken, Session(false)).ok());
  ASSERT_TRUE(WaitLogin(true));
  for (int i = 0; i < 100 && Runs().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Runs(), kLoginSyncJobs);
  auto ctx = g::LoadParentProcCtx();
  EXPECT_EQ(ctx->Domain, "https://zt.example.com");
  ASSERT_EQ(ctx->Cookies.size(), 1u);
  EXPECT_EQ(ctx->Cookies[0].Expires, std::chrono::system_clock::from_time_t(0));
  // Same state again: nothing runs. Build 0: refused, state kept.
  ASSERT_TRUE(parent_node_->SendDataJson(wire::Event_ParentToChild_UpdateUserToken, Session(false)).ok());
  ASSERT_TRUE(parent_node_->SendDataJson(wire::Event_ParentToChild_UpdateUserToken, Session(true, 0)).ok());
  ASSERT_TRUE(parent_node_->SendDataJson(wire::Event_ParentToChild_UpdateUserToken, Session(true)).ok());
  ASSERT_TRUE(WaitLogin(false));
  for (int i = 0; i < 100 && Runs().size() < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Runs().size(), 8u);
}

TEST_F(AgentIpcHandlerTest, LoginThenLogoutNeverEndsLoggedIn) {
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(parent_node_->SendDataJson(wire::Event_ParentToChild_UpdateUserToken, Session(false)).ok());
    ASSERT_TRUE(parent_node_->SendDataJson(wire::Event_ParentToChild_UpdateUserToken, Session(true)).ok());
  }
  // Sixty changes: each ran the four jobs.
  for (int i = 0; i < 500 && Runs().size() < 240; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Runs().size(), 240u);
  EXPECT_FALSE(g::LoadParentProcCtx()->IsLogin);
}

TEST_F(AgentIpcHandlerTest, CompanyInfoCAsOnlyWhenEnabled) {
  wire::DataJson_CompanyInfo info{"c", "n", "d", "", {"PEM1"}, false, false};
  ASSERT_TRUE(parent_node_->SendDataJson(wire::Event_ParentToChild_UpdateCompanyInfo, info).ok());
  info.EnableSelfSignedCA = true;
  info.SelfSignedCA = {"PEM2"};
  ASSERT_TRUE(parent_node_->SendDataJson(wire::Event_ParentToChild_UpdateCompanyInfo, info).ok());
  for (int i = 0; i < 500 && cas_.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cas_, std::vector<std::string>{"PEM2"});
}

// The parent sends the session (5) before the company information (7): the
// login sync then runs before the company's CAs are trusted, so their
// arrival runs it again at once, not at the next schedule. Events are handed
// to the handler one by one; each step gives the sync runs so far.
struct LateCompanyInfoCase {
  const char* name;
  std::string events;  // L login, O logout, C the CAs {PEM1}, D the CAs {PEM2}, N company info without CAs
  std::vector<size_t> runs;
};
void PrintTo(const LateCompanyInfoCase& c, std::ostream* os) { *os << c.name << " " << c.events; }

class AgentIpcLateCompanyInfoTest : public AgentIpcHandlerTest,
                                    public ::testing::WithParamInterface<LateCompanyInfoCase> {};

TEST_P(AgentIpcLateCompanyInfoTest, CAsAfterTheLoginSyncRunItAgainOnce) {
  const LateCompanyInfoCase& c = GetParam();
  ASSERT_EQ(c.events.size(), c.runs.size());
  for (size_t i = 0; i < c.events.size(); ++i) {
    const char e = c.events[i];
    wire::DataJson event;
    if (e == 'L' || e == 'O') {
      event = {wire::Event_ParentToChild_UpdateUserToken, Session(e == 'O')};
    } else {
      wire::DataJson_CompanyInfo info{"c", "n", "d", "", {e == 'D' ? "PEM2" : "PEM1"}, false, e != 'N'};
      event = {wire::Event_ParentToChild_UpdateCompanyInfo, info};
    }
    EXPECT_TRUE(job_->OnEventIPCJson(*parent_node_, event).ok());
    EXPECT_EQ(Runs().size(), c.runs[i]) << "after event " << i << " (" << e << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, AgentIpcLateCompanyInfoTest,
    ::testing::Values(LateCompanyInfoCase{"CAsAfterLogin", "LC", {4, 8}},
                      LateCompanyInfoCase{"CAsBeforeLogin", "CL", {0, 4}},
                      LateCompanyInfoCase{"SameCAsAgain", "LCC", {4, 8, 8}},
                      LateCompanyInfoCase{"NewCAsLater", "LCD", {4, 8, 12}},
                      LateCompanyInfoCase{"CompanyInfoWithoutCAs", "LN", {4, 4}},
                      LateCompanyInfoCase{"CAsAfterLogout", "LOC", {4, 8, 8}},
                      LateCompanyInfoCase{"LoginAgainAfterTheCAs", "LCOLC", {4, 8, 12, 16, 16}}),
    [](const ::testing::TestParamInfo<LateCompanyInfoCase>& info) { return std::string(info.param.name); });

// CAs that arrive while the login sync still runs (on the other event task)
// leave that task free at once; the login's task runs the sync again when
// its run ends, once.
TEST_F(AgentIpcHandlerTest, CAsDuringTheLoginSyncAreSyncedByItsTask) {
  std::atomic<bool> handed{false};
  std::atomic<size_t> runs_when_handled{0};
  std::future<void> other;  // joined after the login's run, should it wait on that run
  during_run_ = [&](const std::string& name) {
    if (name != kLoginSyncJobs.front() || handed.exchange(true)) return;
    wire::DataJson_CompanyInfo info{"c", "n", "d", "", {"PEM1"}, false, true};
    other = std::async(std::launch::async, [&] {
      (void)job_->OnEventIPCJson(*parent_node_, {wire::Event_ParentToChild_UpdateCompanyInfo, info});
      runs_when_handled = Runs().size();
    });
    // Handled without waiting for this run (the limit is only a safety net).
    EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
  };
  ASSERT_TRUE(job_->OnEventIPCJson(*parent_node_, {wire::Event_ParentToChild_UpdateUserToken, Session(false)}).ok());
  during_run_ = nullptr;
  EXPECT_EQ(runs_when_handled.load(), 1u);
  EXPECT_EQ(cas_, std::vector<std::string>{"PEM1"});
  EXPECT_EQ(Runs().size(), 8u);
}

TEST_F(AgentIpcHandlerTest, QuitStopsOtherJobsAndExitsWithOne) {
  auto blocker = std::make_shared<Blocker>();
  ASSERT_TRUE(jobs_.RegisterDaemonJob(blocker).ok());
  jobs_.StartAllDaemonJob();
  ASSERT_TRUE(parent_.WaitFor(wire::Event_ChildToParent_Started, 1));
  for (int i = 0; i < 500 && !blocker->IsRunning(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(parent_node_->SendDataJson(wire::Event_ParentToChild_Quit).ok());
  for (int i = 0; i < 500 && exit_code_ < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exit_code_.load(), 1);
  EXPECT_TRUE(blocker->stopped);
  EXPECT_TRUE(job_->IsRunning());
  EXPECT_EQ(parent_.Count(wire::Event_ChildToParent_Quit), 0u);
}

TEST(AgentIpcHandler, BadDescriptorsRefused) {
  jobmng::JobManager jobs(30s);
  EventHandlerOptions opts;
  opts.read_fd = 1000;
  opts.write_fd = 1001;
  auto job = EventHandlerDaemonJob::New(jobs, opts);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Text(), "failed to open /proc/self/fd/1000: failed to create ipc daemon job");
}

// Expiries at both ends of what the parent sends: the year 9999 stays far
// in the future, the year 1 ("no expiry") far in the past; neither wraps.
TEST(AgentIpcCookieExpiry, FarDatesDoNotWrap) {
  const auto now = std::chrono::system_clock::now();
  const auto century = std::chrono::hours(24 * 365 * 100);
  EXPECT_EQ(CookieExpiry(0), std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(CookieExpiry(1893456000), std::chrono::system_clock::from_time_t(1893456000));  // 2030
  EXPECT_GT(CookieExpiry(253402300799), now + 2 * century);  // 9999-12-31
  EXPECT_GT(CookieExpiry(INT64_MAX), now + 2 * century);
  EXPECT_LT(CookieExpiry(wire::kNoExpiry), now - 2 * century);
  EXPECT_LT(CookieExpiry(INT64_MIN), now - 2 * century);
}
