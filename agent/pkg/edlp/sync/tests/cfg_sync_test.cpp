// The policy sync against the stand-in management server, the real scanning
// service and the real job manager, one step after another on one job:
// enable, same, changed rules only, failed apply retried, logged out, logout
// reply and the next login, server down with a cached policy, disabled.
#include <gtest/gtest.h>

#include <atomic>

#include "qv/agent/av/testenv/shield_env.h"
#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/edlp/sync/cfg_sync.h"
#include "qv/agent/g/context.h"
#include "qv/mgmtserver/stand_in.h"
#include "qv/testkit/eventually.h"

using namespace qv::agent;
using namespace std::chrono_literals;
using nlohmann::json;
namespace edlp = qv::agent::edlp;
namespace cfg2 = ::quorvane::ostralune::cfg::v2;

namespace {

constexpr const char* kCfgPath = "/api/esec/config/edlp";

cfg2::DlpCfg Policy(bool enable, const std::string& rule, uint32_t report_interval = 120) {
  cfg2::DlpCfg c;
  c.set_enable(enable);
  c.mutable_ctrl_cfg()->mutable_event_reporter_ctrl()->set_report_interval(report_interval);
  c.mutable_engine_cfg()->set_engine_version("e1");
  auto* r = c.mutable_engine_cfg()->add_rules();
  r->set_rule_name(rule);
  r->set_upload_file_ctrl(true);
  r->add_match_sensitive_tag("pii");
  return c;
}

// Stands in for the entry point: runs until stopped, remembers its policy.
class FakeEntrypoint : public jobmng::StandardDaemonJob {
 public:
  explicit FakeEntrypoint(std::string rule) : StandardDaemonJob(edlp::kEntrypointJob, 50), rule_(std::move(rule)) {}
  const std::string& rule() const { return rule_; }

 protected:
  void Run(const qv::Context& ctx) override { ctx.Wait(); }

 private:
  const std::string rule_;
};

class DlpSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_TRUE(env_.StartShield());
    bridge::remote::SetDefault(bridge::remote::NewRemoteAPIBridge({server_.CAText()}));
    Login(true);
    opts_.jobs = &jobs_;
    opts_.store = env_.store();
    opts_.shield = [this] { return env_.shield(); };
    opts_.new_entrypoint = [this](const cfg2::DlpCfg& c) -> qv::Result<std::shared_ptr<jobmng::DaemonJob>> {
      ++builds_;
      if (fail_builds_ > 0) {
        --fail_builds_;
        return qv::Error("no audit controller");
      }
      return std::shared_ptr<jobmng::DaemonJob>(
          std::make_shared<FakeEntrypoint>(c.engine_cfg().rules_size() ? c.engine_cfg().rules(0).rule_name() : ""));
    };
  }
  void TearDown() override {
    jobs_.StopAllDaemonJob();
    env_.StopShield();
  }
  void Login(bool in) {
    g::ParentProcCtx pc;
    pc.Domain = server_.BaseURL();
    pc.DeviceID = "dev-1";
    pc.QuorVaneVersion = "2.0.10";
    pc.QuorVaneBuild = 77;
    pc.IsLogin = in;
    (void)g::SwapParentProcCtx(pc);
  }
  bool EngineOn() {
    auto st = env_.shield()->FetchQuorvaneShieldStatus({}, {});
    return st.ok() && st->edlp_module_enabled();
  }
  void ReplyPolicy(const cfg2::DlpCfg& c) {
    server_.ReplyBytes(kCfgPath, c.SerializeAsString(), {{"content_type", "application/x-protobuf"}});
  }
  // The registered entry point's rule once it runs; empty: none registered.
  std::string EntryRule() {
    auto e = std::dynamic_pointer_cast<FakeEntrypoint>(jobs_.LoadDaemonJob(edlp::kEntrypointJob));
    if (!e) return "";
    return qv::testkit::Eventually([&] { return e->IsRunning(); }) ? e->rule() : "(not started)";
  }

  av::testenv::ShieldEnv env_;
  qv::mgmtserver::StandIn server_;
  jobmng::JobManager jobs_{std::chrono::seconds(30)};
  edlp::SyncOptions opts_;
  std::atomic<int> builds_{0};
  std::atomic<int> fail_builds_{0};
};

}  // namespace

TEST_F(DlpSyncTest, StepsOfOneJob) {
  auto sync = std::make_shared<edlp::CfgSyncCronJob>(opts_);
  ASSERT_TRUE(jobs_.RegisterCronJob(sync).ok());
  EXPECT_EQ(edlp::GetCfgSyncCronJob(jobs_), sync);
  EXPECT_EQ(sync->GetInterval(), std::chrono::seconds(600));

  struct Step {
    const char* name;
    std::function<void()> before;
    bool engine;
    std::string entry;  // the running entry point's rule; empty: none
    bool reporter;
    int builds;         // entry points built so far
    bool cached;        // "dlp_cfg" stored
    int in_force;       // the policy in force: -1 none, 0 disabled, 1 enabled
  };
  const Step steps[] = {
      {"first run, disabled", [&] { ReplyPolicy(Policy(false, "r1")); }, false, "", false, 0, true, 0},
      {"enabled", [&] { ReplyPolicy(Policy(true, "r1")); }, true, "r1", true, 1, true, 1},
      {"same policy: nothing rebuilt", [] {}, true, "r1", true, 1, true, 1},
      {"only the leakage rules changed", [&] { ReplyPolicy(Policy(true, "r2")); }, true, "r2", true, 2, true, 1},
      {"a failed apply", [&] {
         fail_builds_ = 1;
         ReplyPolicy(Policy(true, "r3"));
       },
       true, "r2", true, 3, true, 1},
      {"is tried again by the next run", [] {}, true, "r3", true, 4, true, 1},
      {"logged out", [&] { Login(false); }, false, "", false, 4, true, 0},
      {"logged in again", [&] { Login(true); }, true, "r3", true, 5, true, 1},
      {"logout reply", [&] { server_.Reply(kCfgPath, {{"json", {{"code", 0}, {"action", "logout"}}}}); }, false, "",
       false, 5, false, -1},
      {"the next login applies the same policy again", [&] {
         Login(true);
         ReplyPolicy(Policy(true, "r3"));
       },
       true, "r3", true, 6, true, 1},
      {"server down: the cached policy, unchanged", [&] { server_.Reply(kCfgPath, {{"status", 502}, {"body", "x"}}); },
       true, "r3", true, 6, true, 1},
      {"disabled", [&] { ReplyPolicy(Policy(false, "r3")); }, false, "", false, 6, true, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    jobs_.DoCronJobOnce(edlp::kSyncJobName);
    EXPECT_EQ(EngineOn(), s.engine);
    EXPECT_EQ(EntryRule(), s.entry);
    EXPECT_EQ(jobs_.LoadCronJob(edlp::kReporterJobName) != nullptr, s.reporter);
    EXPECT_EQ(builds_.load(), s.builds);
    EXPECT_EQ(env_.store()->Exists(edlp::kCfgStoreKey).value_or(false), s.cached);
    auto held = sync->GetCfg();
    EXPECT_EQ(held ? int(held->enable()) : -1, s.in_force);
  }
  // The job follows the applied report_interval, and so does the reporter.
  EXPECT_EQ(sync->GetInterval(), std::chrono::seconds(120));
}

TEST_F(DlpSyncTest, EngineRepairedAndReportInterval) {
  struct Case {
    uint32_t report_interval;
    std::chrono::seconds sync, reporter;
  };
  const Case cases[] = {{59, 600s, 300s}, {60, 60s, 60s}, {900, 900s, 900s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report_interval);
    auto sync = std::make_shared<edlp::CfgSyncCronJob>(opts_);
    ReplyPolicy(Policy(true, "r1", c.report_interval));
    sync->Do(qv::Context::Background());
    EXPECT_EQ(sync->GetInterval(), c.sync);
    auto rep = jobs_.LoadCronJob(edlp::kReporterJobName);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->GetInterval(), c.reporter);
    // The engine switched off behind the job's back is switched on again.
    auto off = env_.shield()->DisableEdlp({}, {});
    ASSERT_TRUE(off.ok() && off->success());
    ASSERT_FALSE(EngineOn());
    sync->Do(qv::Context::Background());
    EXPECT_TRUE(EngineOn());
    EXPECT_EQ(EntryRule(), "r1");
  }
}

TEST(DlpPolicy, SamePolicy) {
  auto base = Policy(true, "r1");
  struct Case {
    const char* name;
    std::function<void(cfg2::DlpCfg&)> change;
    bool same;
  };
  const Case cases[] = {
      {"identical", [](cfg2::DlpCfg&) {}, true},
      {"upload switch", [](cfg2::DlpCfg& c) { c.mutable_engine_cfg()->mutable_rules(0)->set_upload_file_ctrl(false); },
       false},
      {"sync interval", [](cfg2::DlpCfg& c) { c.set_cfg_sync_interval(61); }, false},
      {"empty section added", [](cfg2::DlpCfg& c) { c.mutable_data_discovery_cfg(); }, false},
      {"unknown field", [](cfg2::DlpCfg& c) { c.GetReflection()->MutableUnknownFields(&c)->AddVarint(999, 1); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = base;
    c.change(other);
    EXPECT_EQ(edlp::SamePolicy(base, other), c.same);
  }
}
