#include "qv/quorvane/quorvane.h"

#include <gtest/gtest.h>

#include "qv/clock.h"
#include "qv/cron/cron.h"
#include "qv/testkit/own_root.h"  // this program's own system root

namespace qv::quorvane {
namespace {

struct Calls {
  int cleared = 0, saved = 0, started = 0, stopped = 0, agent_logouts = 0;
  std::string order;  // "m" manager made, "j" jobs started, "c" cookies cleared, "a" agent told
  std::string logout_code;
  Error logout_result;

  FrontEndHooks Hooks() {
    FrontEndHooks h;
    h.management_logout = [this](const std::string& code) {
      logout_code = code;
      return logout_result;
    };
    h.clear_cookies = [this] {
      cleared++;
      order += "c";
    };
    h.start_agent_manager = [this] { order += "m"; };
    h.session.agent_user_token = [this](bool logout) {
      if (logout) agent_logouts++;
      order += "a";
    };
    h.save_config = [this] { saved++; };
    h.start_jobs = [this] {
      started++;
      order += "j";
    };
    h.stop_jobs = [this] { stopped++; };
    return h;
  }
};

TEST(QuorVane, LogoutWithAFailedCodeRequestChangesNothing) {
  Calls c;
  c.logout_result = Error::New("Get \"https://m/api/logout\": connection refused");
  auto q = CreatQuorVaneServer(c.Hooks());
  ::server::LogoutRequest req;
  req.set_code("abc");
  auto reply = q->DoLogout(&req);
  EXPECT_EQ(reply.code(), -1);
  EXPECT_EQ(reply.message(), "Get \"https://m/api/logout\": connection refused");
  EXPECT_EQ(c.logout_code, "abc");
  EXPECT_EQ(c.cleared, 0);
}

TEST(QuorVane, LogoutWithoutCodeClearsTheSessionWhateverTheServerSaid) {
  Calls c;
  c.logout_result = Error::New("unreachable");
  auto q = CreatQuorVaneServer(c.Hooks());
  auto reply = q->DoLogout(nullptr);
  EXPECT_EQ(reply.code(), 0);
  EXPECT_EQ(reply.message(), "");
  EXPECT_EQ(c.cleared, 1);
  c.logout_result = Error();
  ::server::LogoutRequest req;
  req.set_code("ok");
  EXPECT_EQ(q->DoLogout(&req).code(), 0);
  EXPECT_EQ(c.cleared, 2);
}

TEST(QuorVane, CloseStopsJobsSavesOnceAndLeavesTheDispatcher) {
  Calls c;
  {
    auto q = CreatQuorVaneServer(c.Hooks());
    EXPECT_EQ(c.started, 1);
    EXPECT_TRUE(eventdispatcher::SharedDispatcher().DispatchEvent({nullptr, eventdispatcher::kActionLogout, {}}));
    q->Close();
    q->Close();
  }
  EXPECT_EQ(c.stopped, 1);
  EXPECT_EQ(c.saved, 1);
  // The entry stays; no listener of a closed front end is called.
  EXPECT_TRUE(eventdispatcher::SharedDispatcher().DispatchEvent({nullptr, eventdispatcher::kActionLogout, {}}));
}

// The agent manager comes first; the agent hears of every logout, after the
// cookies are gone, and of a logout the server asked for.
TEST(QuorVane, AgentManagerFirstAndAgentToldOfLogouts) {
  Calls c;
  auto q = CreatQuorVaneServer(c.Hooks());
  EXPECT_EQ(c.order, "mj");
  (void)q->DoLogout(nullptr);
  EXPECT_EQ(c.order, "mjca");
  EXPECT_TRUE(eventdispatcher::SharedDispatcher().DispatchEvent({nullptr, eventdispatcher::kActionLogout, {}}));
  EXPECT_EQ(c.agent_logouts, 2);
  EXPECT_EQ(c.cleared, 1);  // the server's logout keeps the cookies
  q->Close();
}

// The front end's own jobs are cancelled before the job runner stops, and
// the trigger subscriber ends with the front end.
TEST(QuorVane, CloseCancelsTheJobsBeforeTheRunnerStops) {
  ManualClock clock;
  cron::Manager runner(clock);
  ASSERT_TRUE(runner.Start());
  Calls c;
  FrontEndHooks h = c.Hooks();
  h.jobs.scheduler = &runner;
  h.jobs.hub = kvo::Hub();
  std::vector<cron::JobId> ids;
  std::vector<bool> still_due;
  h.stop_jobs = [&] {
    for (cron::JobId id : ids) still_due.push_back(runner.NextRun(id).has_value());
  };
  auto q = CreatQuorVaneServer(std::move(h));
  for (const char* name : {kJobClientConfig, kJobDeviceInfo, kJobRuntimeCollect, kJobRuntimeReport, kJobSecurityTrigger}) {
    auto job = q->task().getSingleJobWithLock(name);
    ASSERT_TRUE(job) << name;
    ids.push_back(job->id);
  }
  q->Close();
  EXPECT_EQ(still_due, std::vector<bool>(ids.size(), false));
  EXPECT_FALSE(q->task().getSingleJobWithLock(kJobDeviceInfo));
  q.reset();
  runner.Stop();
}

}  // namespace
}  // namespace qv::quorvane

namespace qv::quorvane {
namespace {

TEST(QuorVane, ClientCookiesKeepEveryFieldButTheSessionOnes) {
  ::server::SetCookiesRequest req;
  auto* c = req.add_cookies();
  c->set_name("sid");
  c->set_value("v");
  c->set_path("/p");
  c->set_domain("corp.example");
  c->set_expires(4102444800);
  c->set_maxage(60);
  c->set_secure(true);
  c->set_httponly(true);
  c->set_samesite(3);
  req.add_cookies()->set_name("session");
  req.add_cookies()->set_name("csrf-token");
  auto got = ClientCookies(req);
  ASSERT_EQ(got.size(), 1u);
  const net::JarCookie& j = got[0];
  EXPECT_EQ(std::tie(j.name, j.value, j.path, j.domain, j.max_age, j.secure, j.http_only, j.same_site),
            std::make_tuple(std::string("sid"), std::string("v"), std::string("/p"), std::string("corp.example"),
                            int64_t{60}, true, true, int64_t{3}));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*j.expires), 4102444800);
}

}  // namespace
}  // namespace qv::quorvane
