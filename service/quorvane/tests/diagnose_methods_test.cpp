// The diagnosis and feedback methods of the front end with checks of the
// test's own: the order of the stream, the cached diagnosis and its age, the
// feedback's fields.
#include <gtest/gtest.h>

#include "qv/testkit/own_root.h"  // this program's own system root
#include <httplib.h>

#include <thread>

#include "qv/fakemac/fakemac.h"
#include "qv/quorvane/quorvane.h"

namespace qv::quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

struct Recorder final : QuorVane_StartNetworkDiagnoseServer {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> got;
  bool Send(const ::server::DiagnoseItemInfo& m) override {
    std::lock_guard l(mu);
    got.emplace_back(m.id(), nlohmann::json::parse(m.data()));
    return false;  // as if the client had gone: nothing may change
  }
  grpc::ServerContext* Context() override { return nullptr; }
};

struct Fixture {
  httplib::Server web;
  std::thread t;
  int port = 0;
  ManualClock clock;
  std::atomic<int> list_calls{0};
  std::vector<net::Feedback> uploads;
  std::optional<net::Reply> reply;  // the upload's answer; none: code 0
  std::unique_ptr<fakemac::FakeTools> tools;

  Fixture() {
    web.Get("/ok", [](const httplib::Request&, httplib::Response& w) { w.set_content("ok", "text/plain"); });
    port = web.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { web.listen_after_bind(); });
    while (!web.is_running()) std::this_thread::sleep_for(milliseconds(1));
    auto fake = fakemac::FakeTools::Install();
    if (fake.ok()) tools = std::move(*fake);
  }
  ~Fixture() {
    web.stop();
    t.join();
  }

  FrontEndHooks Hooks(std::vector<std::string> site_paths) {
    FrontEndHooks h;
    diagnose::Options& o = h.diagnose.checks;
    o.translate = [](const std::string& k) { return "T(" + k + ")"; };
    o.trace = [](const std::string&) { return "trace"; };
    o.network_info = [] {
      system::NetworkInfo n;
      n.Online = true;
      n.RouteTable = "default 10.0.0.1";
      return n;
    };
    o.request_limit = milliseconds(500);
    o.site_list = [this, site_paths](const Context&) -> Result<net::DiagnoseList> {
      list_calls++;
      net::DiagnoseList l;
      for (size_t i = 0; i < site_paths.size(); i++)
        l.Public.push_back({"site" + std::to_string(i), "http://127.0.0.1:" + std::to_string(port) + site_paths[i]});
      return l;
    };
    h.diagnose.clock = &clock;
    h.diagnose.log_dir = [] { return std::string("/logs"); };
    h.diagnose.send_feedback = [this](const Context&, const net::Feedback& f) {
      uploads.push_back(f);
      if (reply) return *reply;
      return net::Reply{net::Response{0, "", "uploaded", std::nullopt}, Error()};
    };
    return h;
  }
};

TEST(Diagnose, StreamSendsTheSiteTableFirstThenOncePerSite) {
  Fixture fx;
  auto q = CreatQuorVaneServer(fx.Hooks({"/ok", "/ok", "/ok"}));
  Recorder rec;
  ::server::DiagnoseRequest req;
  ASSERT_TRUE(q->StartNetworkDiagnose(req, &rec).ok());
  std::map<std::string, int> count;
  int done_before = -1;
  for (const auto& [id, doc] : rec.got) {
    count[id]++;
    if (id != "api") continue;
    int done = 0;
    for (const auto& row : doc["public_network"]) done += row["status"].get<int>();
    EXPECT_EQ(done, done_before + 1) << doc;  // the table, then one more site each time
    done_before = done;
    EXPECT_TRUE(doc["private_network"].is_array());
  }
  EXPECT_EQ(count["api"], 4);
  EXPECT_EQ(count["network"], 1);
  EXPECT_EQ(count["proxy"], 1);
  EXPECT_EQ(count["vpn"], 1);
  for (const auto& [id, doc] : rec.got) {
    if (id == "network") {
      EXPECT_FALSE(doc.contains("route_table")) << doc;
      EXPECT_TRUE(doc.contains("os")) << doc;
      EXPECT_TRUE(doc["online"].get<bool>());
    }
    if (id == "vpn") {
      EXPECT_EQ(doc, nlohmann::json({{"success", false}, {"error", "T(diagnose.vpn.emptylist.error)"}}));
    }
  }
  // The stored items, in their order, go into the next feedback.
  ::server::FeedbackRequest fb;
  fb.set_type("1");
  fb.set_message("slow");
  fb.set_logdir("/client/logs");
  EXPECT_EQ(q->DoSendFeedback(&fb, nullptr).code(), 0);
  ASSERT_EQ(fx.uploads.size(), 1u);
  const net::Feedback& f = fx.uploads[0];
  auto items = nlohmann::json::parse(f.diagnose);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["type"], "network");
  EXPECT_EQ(items[0]["info"]["route_table"], "default 10.0.0.1");  // the upload keeps it
  EXPECT_EQ(items[1]["type"], "proxy");
  EXPECT_EQ(items[2]["type"], "vpn");
  EXPECT_EQ(items[3]["type"], "api");
  EXPECT_TRUE(items[3]["success"].get<bool>());
  EXPECT_FALSE(f.success);  // the VPN item failed
  EXPECT_EQ(f.info, "");
  EXPECT_EQ(f.type, 1);
  EXPECT_EQ(f.user_text, "slow");
  EXPECT_EQ(f.paths, (std::vector<std::string>{"/logs", "/client/logs"}));
  EXPECT_EQ(fx.list_calls, 1);  // the fresh diagnosis was reused
}

// A list of many sites is checked a few sites at a time, every one of them.
TEST(Diagnose, ManySitesAreCheckedAFewAtATime) {
  Fixture fx;
  auto hooks = fx.Hooks(std::vector<std::string>(100, "/ok"));
  std::atomic<int> busy{0}, peak{0}, traced{0};
  hooks.diagnose.checks.trace = [&](const std::string&) {
    int now = ++busy;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(milliseconds(20));  // long enough for the sites to overlap
    ++traced;
    --busy;
    return std::string("trace");
  };
  auto q = CreatQuorVaneServer(hooks);
  Recorder rec;
  ::server::DiagnoseRequest req;
  ASSERT_TRUE(q->StartNetworkDiagnose(req, &rec).ok());
  EXPECT_EQ(traced.load(), 100);
  EXPECT_LE(peak.load(), 16);
  const nlohmann::json* last = nullptr;
  for (const auto& [id, doc] : rec.got) {
    if (id == "api") last = &doc;
  }
  ASSERT_NE(last, nullptr);
  int done = 0;
  for (const auto& row : (*last)["public_network"]) done += row["status"].get<int>();
  EXPECT_EQ(done, 100);
}

TEST(Diagnose, NoSitesGiveOneEmptyTableAndAFailedItem) {
  Fixture fx;
  auto q = CreatQuorVaneServer(fx.Hooks({}));
  Recorder rec;
  q->StartFullDiagnose(&rec);
  int api = 0;
  for (const auto& [id, doc] : rec.got) {
    if (id != "api") continue;
    api++;
    EXPECT_EQ(doc, nlohmann::json::parse(R"({"public_network":[],"private_network":[]})"));
  }
  EXPECT_EQ(api, 1);
  ::server::FeedbackRequest fb;
  fb.set_type("2");
  (void)q->DoSendFeedback(&fb, nullptr);
  auto items = nlohmann::json::parse(fx.uploads.at(0).diagnose);
  EXPECT_FALSE(items[3]["success"].get<bool>());
}

TEST(Diagnose, FeedbackReusesADiagnosisYoungerThanHalfAnHour) {
  Fixture fx;
  auto q = CreatQuorVaneServer(fx.Hooks({"/ok"}));
  ::server::FeedbackRequest fb;
  fb.set_type("1");
  (void)q->DoSendFeedback(&fb, nullptr);
  EXPECT_EQ(fx.list_calls, 1);  // nothing cached: a diagnosis first
  fx.clock.Advance(minutes(29));
  (void)q->DoSendFeedback(&fb, nullptr);
  EXPECT_EQ(fx.list_calls, 1);
  fx.clock.Advance(minutes(2));  // 31 minutes old
  (void)q->DoSendFeedback(&fb, nullptr);
  EXPECT_EQ(fx.list_calls, 2);
  fb.set_type("2");  // never runs one
  fx.clock.Advance(minutes(60));
  (void)q->DoSendFeedback(&fb, nullptr);
  EXPECT_EQ(fx.list_calls, 2);
  fb.set_type("x");  // not a number: type 0, which may run one
  (void)q->DoSendFeedback(&fb, nullptr);
  EXPECT_EQ(fx.list_calls, 3);
  EXPECT_EQ(fx.uploads.back().type, 0);
}

TEST(Diagnose, FeedbackWithoutCacheAndReplies) {
  Fixture fx;
  auto q = CreatQuorVaneServer(fx.Hooks({"/ok"}));
  ::server::FeedbackRequest fb;
  fb.set_type("2");
  // Nothing cached, none run: success, no diagnosis, no info.
  auto r = q->DoSendFeedback(&fb, nullptr);
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.message(), "uploaded");
  EXPECT_TRUE(fx.uploads.at(0).success);
  EXPECT_EQ(fx.uploads.at(0).diagnose, "");
  EXPECT_EQ(fx.list_calls, 0);
  // A server's refusal passes through; no reply at all is a network error.
  fx.reply = net::Reply{net::Response{4001, "", "too large", std::nullopt}, Error("too large")};
  r = q->DoSendFeedback(&fb, nullptr);
  EXPECT_EQ(r.code(), 4001);
  EXPECT_EQ(r.message(), "too large");
  fx.reply = net::Reply{std::nullopt, Error("Post \"https://m/api/feedback\": EOF")};
  r = q->DoSendFeedback(nullptr, nullptr);  // no request: type 0, runs a diagnosis
  EXPECT_EQ(r.code(), -1001);
  EXPECT_EQ(r.message(), "T(request.network.error)");
  EXPECT_EQ(fx.list_calls, 1);
}

TEST(Diagnose, AdvancedDiagnosisKeepsOneAdvanceItemAfterTheOthers) {
  Fixture fx;
  auto hooks = fx.Hooks({"/ok"});
  hooks.diagnose.checks.resolver = system::Resolver(system::ResolverOptions{
      nullptr, milliseconds(500), [](const std::string& n) { return n == "127.0.0.1" ? std::vector<std::string>{n} : std::vector<std::string>{}; },
      nullptr, ""});
  auto q = CreatQuorVaneServer(std::move(hooks));
  const std::string site = "127.0.0.1:" + std::to_string(fx.port) + "/ok";
  Recorder first;
  ::server::DiagnoseRequest req;
  req.set_url(site);  // no scheme: https in front (this server speaks http: fails)
  ASSERT_TRUE(q->StartNetworkDiagnose(req, &first).ok());
  ASSERT_EQ(first.got.size(), 2u);
  EXPECT_EQ(first.got[0].first, "advance_dns");
  EXPECT_EQ(first.got[0].second, nlohmann::json({{"success", true}, {"error", ""}, {"ip", {"127.0.0.1"}}}));
  EXPECT_EQ(first.got[1].first, "advance_api");
  EXPECT_FALSE(first.got[1].second["success"].get<bool>());
  EXPECT_EQ(first.got[1].second["error"], "T(diagnose.advance.api.failed)");

  q->StartFullDiagnose(&first);
  for (const std::string& typed : {"http://" + site, "HTTP://" + site}) {
    Recorder r;
    req.set_url(typed);
    ASSERT_TRUE(q->StartNetworkDiagnose(req, &r).ok());
  }
  ::server::FeedbackRequest fb;
  fb.set_type("2");
  (void)q->DoSendFeedback(&fb, nullptr);
  auto items = nlohmann::json::parse(fx.uploads.at(0).diagnose);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[4]["type"], "advance");
  // Capitals are not a scheme here: https goes in front.
  EXPECT_EQ(items[4]["info"]["url"], "https://HTTP://" + site);
  EXPECT_TRUE(items[4]["info"].contains("dns"));
  EXPECT_TRUE(items[4]["info"].contains("api"));
}

TEST(Diagnose, AdvancedDiagnosisOfAnAnsweringSiteSucceeds) {
  Fixture fx;
  auto hooks = fx.Hooks({});
  auto q = CreatQuorVaneServer(std::move(hooks));
  Recorder r;
  ::server::DiagnoseRequest req;
  req.set_url("http://127.0.0.1:" + std::to_string(fx.port) + "/ok");
  ASSERT_TRUE(q->StartNetworkDiagnose(req, &r).ok());
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_TRUE(r.got[0].second["success"].get<bool>());
  EXPECT_TRUE(r.got[1].second["success"].get<bool>()) << r.got[1].second;
  // Before any full diagnosis: a list of one item, whose missing time makes
  // the next feedback of another type run a full diagnosis.
  ::server::FeedbackRequest fb;
  fb.set_type("1");
  (void)q->DoSendFeedback(&fb, nullptr);
  EXPECT_EQ(fx.list_calls, 1);
  EXPECT_EQ(nlohmann::json::parse(fx.uploads.at(0).diagnose).size(), 4u);
}

TEST(Diagnose, GetProxyInfoFlags) {
  Fixture fx;
  ASSERT_TRUE(fx.tools);
  auto q = CreatQuorVaneServer(fx.Hooks({}));
  ASSERT_TRUE(fx.tools->SetFixture("scutil.--proxy", "<dictionary> {\n  HTTPSEnable : 1\n}\n").ok());
  ASSERT_TRUE(fx.tools->SetFixture("scutil.--nc.list", "* (Disconnected) ID PPP \"x\"\n").ok());
  ::server::ProxyInfo p;
  ASSERT_TRUE(q->GetProxyInfo(nullptr, {}, &p).ok());
  EXPECT_TRUE(p.proxyenable());
  EXPECT_FALSE(p.vpnenable());
}

}  // namespace
}  // namespace qv::quorvane
