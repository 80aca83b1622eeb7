// Software management against trees of bundles made under the sandbox's
// system root (Info.plist files as XML and as plistutil's binary form) and
// the stand-in management server.
#include "qv/appmng/appmng.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "qv/appmng/user_install.h"
#include "qv/config/config.h"
#include "qv/helper/cipher.h"
#include "qv/net/sandbox.h"
#include "qv/paths.h"
#include "qv/testkit/eventually.h"
#include "qv/testkit/temp_dir.h"

namespace qv::appmng {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kInfoReport[] = "/api/v1/cfg/software/info/report";
constexpr char kAlarmReport[] = "/api/v1/cfg/software/alarm/report";
constexpr char kPolicy[] = "/api/v1/cfg/software/control/policy";
constexpr char kConfig[] = "/api/v1/cfg/software/info/config";

// Each test starts afresh: no server values cached by an earlier one, none
// of the trees it made under the system root, no settings file.
net::testing::Sandbox& Box() {
  auto& b = net::testing::SharedSandbox();
  b.Reset();
  config::ClearCache();
  for (const char* dir : {"/Applications", "/Users", "/Volumes", "/Library", "/elsewhere", "/opt"}) {
    fs::remove_all(SystemPath(dir));
  }
  fs::remove(SystemPath("/usr/local/etc/quorvane/service.conf"));
  return b;
}

// A bundle at a macOS path under the system root; the Info.plist as XML, or
// converted to binary by plistutil.
void MakeApp(const std::string& macos_dir, const std::map<std::string, std::string>& keys, bool binary = false) {
  const fs::path dir = SystemPath(macos_dir) + "/Contents";
  fs::create_directories(dir);
  std::string body;
  for (const auto& [k, v] : keys) body += "<key>" + k + "</key><string>" + v + "</string>";
  const std::string xml = (dir / "Info.plist").string();
  std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << body
                     << "</dict></plist>\n";
  if (binary) {
    ASSERT_EQ(std::system(("plistutil -i '" + xml + "' -o '" + xml + ".bin' -f bin && mv '" + xml + ".bin' '" + xml + "'").c_str()), 0);
  }
}

std::shared_ptr<Service> NewService(Options o) {
  if (!o.api) o.api = NewRemoteAPIClient();
  auto s = Service::New(std::move(o));
  EXPECT_TRUE(s.ok());
  return *s;
}

std::string Body(const json& rec) { return helper::Base64Decode(rec["body"].get<std::string>()).value_or(""); }

json WaitBody(mgmtserver::StandIn& server, const std::string& path) {
  EXPECT_TRUE(mgmtserver::StandIn::WaitFor([&] { return !server.Records(path).empty(); }, std::chrono::seconds(20)));
  auto recs = server.Records(path);
  return recs.empty() ? json() : json::parse(Body(recs.back()));
}

TEST(Inventory, WalkAndReport) {
  auto& box = Box();
  MakeApp("/Applications/Alpha.app", {{"CFBundleIdentifier", "com.a"}, {"CFBundleName", "Alpha"},
                                      {"CFBundleShortVersionString", "1.0"}});
  MakeApp("/Applications/Sub/Beta.app", {{"CFBundleIdentifier", "com.b"}, {"CFBundleShortVersionString", "2.0"}}, true);
  MakeApp("/Applications/X/Y/Deep.app", {{"CFBundleIdentifier", "com.deep"}});
  MakeApp("/Applications/Mail.app", {{"CFBundleIdentifier", "x.com.apple.mail"}});
  MakeApp("/Users/Shared/Applications/Alpha.app", {{"CFBundleIdentifier", "com.a"}, {"CFBundleName", "Alpha"}});
  MakeApp("/Library/Application Support/ab", {{"CFBundleIdentifier", "com.ab"}}, true);
  MakeApp("/Library/Application Support/Broken.app", {});
  std::ofstream(SystemPath("/Library/Application Support/Broken.app/Contents/Info.plist")) << "not a plist";
  // A link to a bundle elsewhere is not followed.
  MakeApp("/elsewhere/Linked.app", {{"CFBundleIdentifier", "com.linked"}});
  fs::create_symlink(SystemPath("/elsewhere"), SystemPath("/Applications/link"));

  // The report job stays off; the test sends the report itself.
  box.server->Reply(kConfig, {{"json", {{"code", 0}, {"data", {{"enable", false}}}}}});
  cron::Manager jobs;
  Options o;
  o.jobs = &jobs;
  auto s = NewService(o);
  s->Start(Context::Background());
  std::vector<std::string> got;
  for (const auto& app : s->fetchInstalledApps(false)) got.push_back(app.Path + " " + app.BundleIdentifier);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/Applications/Alpha.app com.a", "/Applications/Mail.app x.com.apple.mail",
                     "/Applications/Sub/Beta.app com.b", "/Users/Shared/Applications/Alpha.app com.a",
                     "/Library/Application Support/ab com.ab"}));

  s->doReport();
  json body = WaitBody(*box.server, kInfoReport);
  ASSERT_TRUE(body.is_array());
  std::set<std::string> reported;
  for (const auto& a : body) {
    reported.insert(a["software_id"].get<std::string>() + " " + a["software_name"].get<std::string>() + " " +
                    a["version"].get<std::string>());
    EXPECT_NE(a["installed_at"].get<std::string>(), "0");
  }
  EXPECT_EQ(reported, (std::set<std::string>{"com.a Alpha 1.0", "com.a Alpha ", "com.b Beta 2.0", "com.ab ab "}));
  EXPECT_EQ(body.size(), 4u);  // one id twice gives two entries

  // Nothing reportable: nothing posted.
  fs::remove_all(SystemPath("/Applications"));
  fs::remove_all(SystemPath("/Users"));
  fs::remove_all(SystemPath("/Library"));
  MakeApp("/Applications/Safari.app", {{"CFBundleIdentifier", "com.apple.Safari"}});
  box.Reset();
  box.server->Reply(kConfig, {{"json", {{"code", 0}, {"data", {{"enable", false}}}}}});
  s->doReport();
  EXPECT_TRUE(box.server->Records(kInfoReport).empty());
  fs::remove_all(SystemPath("/Applications"));
  fs::remove_all(SystemPath("/elsewhere"));
  s->Stop();
}

// The report switch follows the fetched configuration, else the cached one,
// else runs.
TEST(Inventory, ReportSwitchAndCachedConfig) {
  auto& box = Box();
  ManualClock clock(std::chrono::system_clock::from_time_t(1'800'000'000));
  cron::Manager jobs(clock);
  Options o;
  o.clock = &clock;
  o.jobs = &jobs;
  auto s = NewService(o);
  s->WithInterval(std::chrono::nanoseconds(0));
  auto set = [&](bool reachable, std::optional<bool> enable = std::nullopt) {
    box.Reset();
    if (enable) box.server->Reply(kConfig, {{"json", {{"code", 0}, {"data", {{"enable", *enable}}}}}});
    if (!reachable) config::SetDomain("https://localhost:1");
  };

  // No cache, no server: the report runs, hourly for an interval of 0.
  set(false);
  s->Start(Context::Background());
  ASSERT_TRUE(testkit::Eventually([&] { return s->ReportJob() != 0; }));
  EXPECT_EQ(jobs.NextRun(s->ReportJob()), clock.Now() + std::chrono::hours(1));

  set(true, false);
  s->refreshAppInfoConfig();
  EXPECT_EQ(s->ReportJob(), 0);
  set(false);  // cached "enable": false stays in force
  s->refreshAppInfoConfig();
  EXPECT_EQ(s->ReportJob(), 0);
  set(true, true);
  s->refreshAppInfoConfig();
  EXPECT_NE(s->ReportJob(), 0);
  set(false);
  s->refreshAppInfoConfig();
  EXPECT_NE(s->ReportJob(), 0);

  // The runner no longer knows the job: stopping forgets the id, so the
  // report can be scheduled again.
  const cron::JobId old = s->ReportJob();
  EXPECT_TRUE(jobs.CancelJob(old));
  s->stopReportJob();
  EXPECT_EQ(s->ReportJob(), 0);
  s->startReportJob();
  EXPECT_NE(s->ReportJob(), 0);
  EXPECT_NE(s->ReportJob(), old);

  s->Stop();
  EXPECT_FALSE(s->IsRunning());
  EXPECT_EQ(s->ReportJob(), 0);
  s->Stop();  // a stopped service: nothing
}

// The service's clean-up job is the one that expires the install side's
// task records: at start, then every task_cleanup on the service's clock, and
// no more once the service stops.
TEST(Jobs, CleanUpJobExpiresInstallTasks) {
  auto& box = Box();
  box.server->Reply(kConfig, {{"json", {{"code", 0}, {"data", {{"enable", false}}}}}});
  ManualClock clock(std::chrono::system_clock::from_time_t(1'800'000'000));
  UserInstallOptions uo;
  uo.clock = &clock;
  UserInstaller user(uo);  // outlives the runner, whose destructor joins the runs
  cron::Manager jobs(clock);
  ASSERT_TRUE(jobs.Start());
  const int64_t now = 1'800'000'000;
  user.tasks().SetRaw("done-two-hours-ago", "1_" + std::to_string(now - 7200));
  user.tasks().SetRaw("still-installing", "0_1");
  ASSERT_TRUE(user.tasks().Claim("done-now").ok());
  user.tasks().Finish("done-now", kInstallSuccess);

  std::atomic<int> runs{0};
  Options o;
  o.clock = &clock;
  o.jobs = &jobs;
  o.clean_install_tasks = [&] {
    user.CleanExpiredInstallTask();
    ++runs;
  };
  // The runner has seen the jobs and sleeps on the clock until the next.
  auto settle = [&] {
    ASSERT_TRUE(jobs.WaitIdle(std::chrono::seconds(10)));
    ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
  };
  auto s = NewService(o);
  s->Start(Context::Background());
  ASSERT_TRUE(testkit::Eventually([&] { return runs.load() == 1; }));
  EXPECT_FALSE(user.tasks().Get("done-two-hours-ago"));
  EXPECT_TRUE(user.tasks().Get("still-installing"));
  EXPECT_TRUE(user.tasks().Get("done-now"));

  // One period later the job runs again; the record is not an hour old yet.
  settle();
  clock.Advance(o.task_cleanup);
  ASSERT_TRUE(testkit::Eventually([&] { return runs.load() == 2; }));
  EXPECT_TRUE(user.tasks().Get("done-now"));
  // Past the hour it goes at the next run.
  settle();
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(testkit::Eventually([&] { return runs.load() == 3; }));
  EXPECT_FALSE(user.tasks().Get("done-now"));
  EXPECT_TRUE(user.tasks().Get("still-installing"));

  s->Stop();
  ASSERT_TRUE(jobs.WaitIdle(std::chrono::seconds(10)));
  const int stopped_at = runs.load();
  clock.Advance(o.task_cleanup * 3);
  ASSERT_TRUE(jobs.WaitIdle(std::chrono::seconds(10)));
  jobs.Stop();
  EXPECT_EQ(runs.load(), stopped_at);
}

struct Policy {
  bool active = true;
  json list = json::array();
};
json PolicyReply(const Policy& p) {
  return {{"json", {{"code", 0}, {"data", {{"is_active", p.active}, {"action", 1}, {"software_list", p.list}}}}}};
}
json Item(bool required, const std::string& ids, const std::string& name = "", int level = 2) {
  return {{"should_install", required}, {"software_id", ids}, {"software_name", name}, {"level", level}};
}

TEST(PolicyCheck, AlarmTable) {
  auto& box = Box();
  MakeApp("/Applications/Forbidden.app", {{"CFBundleIdentifier", "com.f"}, {"CFBundleName", "Forb"},
                                          {"CFBundleShortVersionString", "3.1"}});
  MakeApp("/Applications/NoName.app", {{"CFBundleIdentifier", "com.nn"}}, true);
  MakeApp("/Users/u/.Trash/Trashed.app", {{"CFBundleIdentifier", "com.t"}});
  MakeApp("/Volumes/Disk/OnVolume.app", {{"CFBundleIdentifier", "com.v"}});

  struct Case {
    const char* name;
    json item;
    json want;  // the alarm list
  };
  const Case cases[] = {
      {"forbidden present, second of two ids", Item(false, "com.none,com.f", "Listed"),
       json::array({{{"should_install", false}, {"publisher", ""}, {"software_id", "com.none,com.f"},
                     {"software_name", "Listed"}, {"version", "3.1"}, {"level", 2}}})},
      {"forbidden present, named by its bundle", Item(false, "com.f"),
       json::array({{{"should_install", false}, {"publisher", ""}, {"software_id", "com.f"},
                     {"software_name", "Forb"}, {"version", "3.1"}, {"level", 2}}})},
      {"forbidden without CFBundleName: the folder name", Item(false, "com.nn"),
       json::array({{{"should_install", false}, {"publisher", ""}, {"software_id", "com.nn"},
                     {"software_name", "NoName"}, {"version", ""}, {"level", 2}}})},
      {"a space after the comma is looked up as it is", Item(false, "com.x, com.f"), json::array()},
      {"forbidden only in the Trash", Item(false, "com.t"), json::array()},
      {"forbidden only on a volume", Item(false, "com.v"), json::array()},
      {"required only in the Trash", Item(true, "com.t", "T", 1),
       json::array({{{"should_install", true}, {"publisher", ""}, {"software_id", "com.t"},
                     {"software_name", "T"}, {"version", ""}, {"level", 1}}})},
      {"required only on a volume", Item(true, "com.v", "V", 3),
       json::array({{{"should_install", true}, {"publisher", ""}, {"software_id", "com.v"},
                     {"software_name", "V"}, {"version", ""}, {"level", 3}}})},
      {"required and present", Item(true, "com.f"), json::array()},
      {"one forbidden present and one required missing",
       json::array({Item(false, "com.f", "", 3), Item(true, "com.needed", "Needed", 1)}),
       json::array({{{"should_install", false}, {"publisher", ""}, {"software_id", "com.f"},
                     {"software_name", "Forb"}, {"version", "3.1"}, {"level", 3}},
                    {{"should_install", true}, {"publisher", ""}, {"software_id", "com.needed"},
                     {"software_name", "Needed"}, {"version", ""}, {"level", 1}}})},
  };
  for (const auto& c : cases) {
    box.Reset();
    box.server->Reply(kPolicy, PolicyReply({true, c.item.is_array() ? c.item : json::array({c.item})}));
    auto s = NewService({});
    s->Start(Context::Background());
    auto got = s->DoCheck();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->EventType, c.want.empty() ? 2 : 1) << c.name;
    json body = WaitBody(*box.server, kAlarmReport);
    EXPECT_EQ(body, json({{"event_type", c.want.empty() ? 2 : 1}, {"software_list", c.want}})) << c.name;
    auto cache = s->GetAlarmInfoCache();
    EXPECT_TRUE(cache.IsActive && cache.DoReport && cache.Action == 1) << c.name;
    ASSERT_TRUE(cache.Data.has_value()) << c.name;
    EXPECT_EQ(cache.Data->SoftwareList.size(), c.want.size()) << c.name;
    s->Stop();
  }
}

TEST(PolicyCheck, InactiveMissingAndVanishedPolicies) {
  auto& box = Box();
  // A path the system names that is gone from disk counts as not installed.
  Options o;
  o.locate = [](const std::string&) { return std::string("/Applications/Gone.app"); };
  auto s = NewService(o);
  s->Start(Context::Background());

  // Neither fetched nor cached: a failed check, the cache left alone.
  config::SetDomain("https://localhost:1");
  EXPECT_FALSE(s->DoCheck().has_value());
  EXPECT_FALSE(s->GetAlarmInfoCache().Data.has_value());

  // Inactive: event 2, nothing reported.
  box.Reset();
  box.server->Reply(kPolicy, PolicyReply({false, json::array({Item(true, "com.m")})}));
  auto got = s->DoCheck();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->EventType, 2);
  EXPECT_TRUE(got->SoftwareList.empty());
  EXPECT_FALSE(s->GetAlarmInfoCache().IsActive);

  box.server->Reply(kPolicy, PolicyReply({true, json::array({Item(false, "com.gone"), Item(true, "com.gone", "G")})}));
  got = s->DoCheck();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->SoftwareList.size(), 1u);
  EXPECT_TRUE(got->SoftwareList[0].ShouldInstall);
  json body = WaitBody(*box.server, kAlarmReport);
  EXPECT_EQ(body["event_type"], 1);
  EXPECT_TRUE(box.server->Records(kAlarmReport).size() == 1u);  // the inactive check sent nothing

  // The cached policy holds while the server cannot be reached.
  config::SetDomain("https://localhost:1");
  got = s->DoCheck();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SoftwareList.size(), 1u);
  s->Stop();
}

// The other firm's agent counts as installed only when its endpoint answers
// 200 with a certificate of the configured CA.
TEST(PolicyCheck, AgentEndpointTrustsOnlyThePinnedCA) {
  auto& box = Box();
  testkit::TempDir dir("qv-agent");
  mgmtserver::StandIn agent(dir.File("ca"));
  ASSERT_TRUE(agent.ok());
  const int port = agent.Listen("iponly");
  ASSERT_GT(port, 0);
  fs::create_directories(SystemPath("/opt/vorq/tqz/data/meta"));
  std::ofstream(SystemPath("/opt/vorq/tqz/data/meta/agent_version")) << " 4.2.0\n";

  auto check = [&](const std::string& ca) {
    Options o;
    o.agent = {"https://127.0.0.1:" + std::to_string(port) + "/tqzinfo", ca, std::chrono::seconds(5)};
    auto s = NewService(o);
    s->Start(Context::Background());
    auto r = s->checkAppInstalledCustom("com.vorq.tqz");
    std::vector<std::string> ids;
    for (const auto& app : s->fetchInstalledApps(false)) ids.push_back(app.BundleIdentifier + " " + app.BundleShortVersion);
    s->Stop();
    return std::make_pair(r.ok() ? *r : r.error().Text(), ids);
  };
  auto pinned = check(agent.CAPath());
  EXPECT_EQ(pinned.first, "/opt/vorq/tqz");
  EXPECT_EQ(pinned.second, std::vector<std::string>{"com.vorq.tqz 4.2.0"});
  EXPECT_EQ(check(box.server->CAPath()).first, "check install failed");  // another CA
  EXPECT_EQ(check("").first, "check install failed");                    // none configured
  agent.Reply("/tqzinfo", {{"status", 404}, {"body", "no"}});
  EXPECT_EQ(check(agent.CAPath()).first, "check install failed");
  fs::remove_all(SystemPath("/opt"));
}

TEST(PolicyCheck, DecodeTable) {
  auto ok = DecodeAppCtrlPolicy(json::parse(R"({"is_active": true, "software_list": [
      {"should_install": false, "software_id": "com.chat", "level": 3},
      {"should_install": true, "software_id": "com.needed", "software_name": "Needed", "level": 1}]})"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ASSERT_EQ(ok->SoftwareList.size(), 2u);
  EXPECT_EQ(ok->SoftwareList[1].SoftwareID, "com.needed");
  EXPECT_EQ(ok->SoftwareList[1].SoftwareName, "Needed");
  EXPECT_EQ(ok->SoftwareList[1].Level, 1);
  // A level past int64 is refused, never wrapped to a negative one.
  for (const char* bad : {R"({"is_active": "yes"})", R"({"software_list": {}})", R"({"software_list": [1]})",
                          R"({"software_list": [{"software_id": "a", "level": 18446744073709551615}]})",
                          R"({"software_list": [{"software_id": 7}]})", R"([])"}) {
    EXPECT_FALSE(DecodeAppCtrlPolicy(json::parse(bad)).ok()) << bad;
  }
}

// The CA trusted for the agent comes from the environment, else from the
// service's settings file; without either, none.
TEST(PolicyCheck, AgentCASetting) {
  Box();
  ::unsetenv("QUORVANE_TQZ_AGENT_CA");
  EXPECT_EQ(AgentProbeFromSettings().ca_file, "");
  fs::create_directories(SystemPath("/usr/local/etc/quorvane"));
  std::ofstream(SystemPath("/usr/local/etc/quorvane/service.conf")) << "config_salt = s\ntqz_agent_ca = /etc/tqz-ca.pem\n";
  EXPECT_EQ(AgentProbeFromSettings().ca_file, "/etc/tqz-ca.pem");
  ::setenv("QUORVANE_TQZ_AGENT_CA", "/run/ca.pem", 1);
  AgentProbe p = AgentProbeFromSettings();
  EXPECT_EQ(p.ca_file, "/run/ca.pem");
  EXPECT_EQ(p.url, "https://127.0.0.1:19888/tqzinfo");
  ::unsetenv("QUORVANE_TQZ_AGENT_CA");
  fs::remove(SystemPath("/usr/local/etc/quorvane/service.conf"));
}

TEST(Holder, OneServiceBetweenStartAndStop) {
  Box();  // the services' configuration fetches go to the sandbox's root, never the default one
  int made = 0;
  cron::Manager jobs;
  AppMng holder([&]() -> Result<std::shared_ptr<Service>> {
    ++made;
    Options o;
    o.api = NewRemoteAPIClient();
    o.jobs = &jobs;
    return Service::New(o);
  });
  EXPECT_FALSE(holder.CheckSoftwareRisk().has_value());
  holder.StartService();
  auto first = holder.GetService();
  ASSERT_TRUE(first && first->IsRunning());
  holder.StartService();
  EXPECT_EQ(holder.GetService(), first);
  holder.StopService();
  EXPECT_FALSE(holder.GetService());
  EXPECT_FALSE(first->IsRunning());
  EXPECT_TRUE(first->ServiceContext().Cancelled());
  holder.StopService();
  holder.StartService();
  EXPECT_NE(holder.GetService(), first);
  EXPECT_EQ(made, 2);
  holder.StopService();
  // A new factory makes the services of later starts.
  int remade = 0;
  holder.SetFactory([&]() -> Result<std::shared_ptr<Service>> {
    ++remade;
    Options o;
    o.api = NewRemoteAPIClient();
    o.jobs = &jobs;
    return Service::New(o);
  });
  holder.StartService();
  EXPECT_TRUE(holder.GetService());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(remade, 1);
  holder.StopService();
  EXPECT_EQ(Service::New(Options{}).error().Text(), "api client cannot be nil");
}

}  // namespace
}  // namespace qv::appmng
