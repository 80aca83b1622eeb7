// The process check against processes the test starts (copies of sleep
// under names of its own, signed through the codesign stand-in's extended
// attribute) and the stand-in management server.
#include "qv/procmng/procmng.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <filesystem>
#include <set>
#include <tuple>

#include "qv/config/config.h"
#include "qv/helper/cipher.h"
#include "qv/net/sandbox.h"
#include "qv/process/process.h"
#include "qv/testkit/eventually.h"
#include "qv/testkit/temp_dir.h"

namespace qv::procmng {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kAttr[] = "user.quorvane.codesign";

// The sandbox (system and tool root, stand-in server) with the codesign
// stand-in installed over the fake tools; each call starts a test afresh,
// with no policy cached by an earlier one.
net::testing::Sandbox& Box() {
  static net::testing::Sandbox* box = [] {
    auto* b = &net::testing::SharedSandbox();
    process::Command install;
    install.program = "/bin/bash";
    install.args = {std::string(QV_MACSYS_DIR) + "/install.sh", b->tool_root};
    install.out = process::Output::kDiscard;
    auto run = process::Run(install);
    EXPECT_TRUE(run.ok() && run->status == 0);
    return b;
  }();
  config::ClearCache();
  return *box;
}

// Copies of sleep, each with its signature attribute, running until the
// fixture goes.
class Processes {
 public:
  Processes() : dir_("qv-procmng") {}
  // `sign`: empty for unsigned, "adhoc", or the authorities.
  std::string Run(const std::string& rel, const std::string& sign) {
    const fs::path path = dir_ / rel;
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path);
    if (!sign.empty()) {
      EXPECT_EQ(::setxattr(path.c_str(), kAttr, sign.data(), sign.size(), 0), 0);
    }
    process::Command c;
    c.program = path.string();
    c.args = {"600"};
    c.out = process::Output::kDiscard;
    auto child = process::Start(c);
    EXPECT_TRUE(child.ok());
    pids_.insert(child->Pid());
    children_.push_back(std::move(*child));
    EXPECT_TRUE(testkit::Eventually([&] {
      auto all = ScanAndFilterProcess(std::nullopt);
      return all.ok() && std::any_of(all->begin(), all->end(), [&](auto& p) { return p.ExecutablePath == path; });
    }));
    return path.string();
  }
  // The real listing, narrowed to the test's own processes so that a
  // signature-only entry does not sign every process of the machine.
  Options::ListFn List() const {
    return [pids = pids_](const std::optional<std::set<std::string>>& names) -> Result<std::vector<LocalProcessInfo>> {
      auto all = ScanAndFilterProcess(names);
      if (!all.ok()) return all;
      std::vector<LocalProcessInfo> mine;
      for (auto& p : *all) {
        if (pids.contains(p.PID)) mine.push_back(p);
      }
      return mine;
    };
  }

 private:
  testkit::TempDir dir_;
  std::set<long> pids_;
  std::vector<process::Child> children_;
};

ProcessData Entry(bool required, std::string name, std::string sig, std::string id = "") {
  return {std::move(id), required, std::move(sig), std::move(name), 2, ""};
}

using Row = std::tuple<bool, std::string, std::string, std::string>;  // should_install, signature, name, path
std::multiset<Row> Rows(const std::vector<ProcessData>& alarms) {
  std::multiset<Row> out;
  for (const auto& a : alarms) out.insert({a.ShouldInstall, a.Signature, a.Name, a.Path});
  return out;
}

class NoAPI : public APIClient {
 public:
  Result<ProcessPolicyData> FetchProcessPolicy(const Context&) override { return Error("unused"); }
  Error ReportProcessAlarm(const Context&, const ProcessAlarmData&) override { return Error("unused"); }
};

TEST(ProcessCheck, MatchingTable) {
  Box();
  Processes procs;
  const std::string x1 = procs.Run("a/x", "Developer ID Application: One (1), Apple Root CA");
  const std::string x2 = procs.Run("b/x", "");
  const std::string y = procs.Run("y", "");
  const std::string foo = procs.Run("Foo", "Developer ID Application: Two (2)");
  const std::string z = procs.Run("z", "adhoc");
  const std::string one = "Developer ID Application: One (1)", two = "Developer ID Application: Two (2)";

  struct Case {
    const char* name;
    std::vector<ProcessData> policy;
    std::multiset<Row> want;
  };
  const Case cases[] = {
      {"no entries: nothing", {}, {}},
      {"forbidden name: one alarm per instance, no signature",
       {Entry(false, "x", "")},
       {{false, "", "x", x1}, {false, "", "x", x2}}},
      {"forbidden signature only: the signed instance",
       {Entry(false, "", one)},
       {{false, one, "x", x1}}},
      {"forbidden name and signature",
       {Entry(false, "x", one), Entry(false, "Foo", one)},
       {{false, one, "x", x1}}},
      {"required name met by an unsigned process", {Entry(true, "y", "")}, {}},
      {"required name met by an ad-hoc signed process", {Entry(true, "z", "")}, {}},
      {"required name and signature not met by an unsigned process",
       {Entry(true, "y", "S")},
       {{true, "S", "y", ""}}},
      {"second entry for a name is dropped",
       {Entry(true, "Foo", ""), Entry(true, "Foo", "Other")},
       {}},
      {"required name and signature met",
       {Entry(true, "Foo", two)},
       {}},
      {"names differ in case",
       {Entry(false, "foo", ""), Entry(true, "foo", "")},
       {{true, "", "foo", ""}}},
      {"required signature only, nobody signs with it",
       {Entry(true, "", "Nobody")},
       {{true, "Nobody", "", ""}}},
      {"entry with neither is skipped", {Entry(true, "", "")}, {}},
  };
  for (const auto& c : cases) {
    Service s(Options{std::make_shared<NoAPI>(), procs.List(), {}, std::chrono::seconds(30)});
    auto got = s.CheckProcess(ProcessPolicyData{true, c.policy});
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Rows(*got), c.want) << c.name;
    EXPECT_EQ(Rows(s.GetAlarmInfoCache()), c.want) << c.name;
  }
}

TEST(ProcessCheck, CodeSignOutput) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* signer;
  };
  const Case cases[] = {
      {"first authority", "Executable=/a\nAuthority=Leaf\nAuthority=Root\n", true, "Leaf"},
      {"empty authority", "Authority=\nAuthority=Root", true, ""},
      {"no newline at the end", "Format=x\nAuthority=Leaf", true, "Leaf"},
      {"indented is not a line start", "  Authority=Leaf\n", false, ""},
      {"ad-hoc", "Signature=adhoc\nTeamIdentifier=not set\n", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseCodeSignAuthority(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.signer) << c.name;
    } else {
      EXPECT_EQ(got.error().Text(), "get codesign failed") << c.name;
    }
  }
}

// codesign through the tool root: signed, ad-hoc, unsigned, vanished, and
// one that never answers, which the time limit ends.
TEST(ProcessCheck, CodeSignRuns) {
  Box();
  testkit::TempDir dir("qv-codesign");
  auto make = [&](const std::string& name, const std::string& sign) {
    const std::string p = dir.File(name);
    fs::copy_file("/bin/true", p);
    if (!sign.empty()) {
      EXPECT_EQ(::setxattr(p.c_str(), kAttr, sign.data(), sign.size(), 0), 0);
    }
    return p;
  };
  auto signed_ = GetCodeSignAuthority(make("s", "Leaf, Root"), std::chrono::seconds(30));
  ASSERT_TRUE(signed_.ok()) << signed_.error().Text();
  EXPECT_EQ(*signed_, "Leaf");
  EXPECT_EQ(GetCodeSignAuthority(make("a", "adhoc"), std::chrono::seconds(30)).error().Text(), "get codesign failed");
  EXPECT_EQ(GetCodeSignAuthority(make("u", ""), std::chrono::seconds(30)).error().Text(), "exit status 1");
  EXPECT_FALSE(GetCodeSignAuthority(dir.File("gone"), std::chrono::seconds(30)).ok());
  auto hung = GetCodeSignAuthority(make("h", "hang"), std::chrono::milliseconds(300));
  ASSERT_FALSE(hung.ok());
  EXPECT_NE(hung.error().Text().find("no answer"), std::string::npos);
}

// An unreadable process table fails the check: no alarm for every required
// entry, the cache keeps the last result and nothing is reported.
TEST(ProcessCheck, UnreadableTableFailsTheCheck) {
  auto& box = Box();
  box.Reset();
  box.server->Reply("/api/v1/dynamic_security/process/strategy",
                    {{"json", {{"code", 0}, {"data", {{"process_list", {{{"name", "never-runs"}, {"should_install", true}}}}}}}}});
  Service s(Options{NewRemoteAPIClient(),
                    [](const auto& names) { return ScanAndFilterProcess(names, "/nonexistent/proc"); }, {},
                    std::chrono::seconds(30)});
  s.Start();
  s.SetAlarmInfoCache({Entry(false, "kept", "")});
  EXPECT_FALSE(s.DoCheck().has_value());
  EXPECT_EQ(Rows(s.GetAlarmInfoCache()), (std::multiset<Row>{{false, "", "kept", ""}}));
  s.Stop();
  EXPECT_TRUE(box.server->Records("/api/v1/dynamic_security/process/event").empty());
}

std::string Body(const json& rec) { return helper::Base64Decode(rec["body"].get<std::string>()).value_or(""); }

// The policy from the server, then from the cache; none without either. The
// report the server receives, an empty list as [].
TEST(ProcessCheck, PolicyCacheAndReport) {
  auto& box = Box();
  box.Reset();
  Processes procs;
  const std::string x = procs.Run("x", "");
  const std::string policy_path = "/api/v1/dynamic_security/process/strategy";
  const std::string event_path = "/api/v1/dynamic_security/process/event";
  auto service = [&] {
    auto s = std::make_shared<Service>(Options{NewRemoteAPIClient(), procs.List(), {}, std::chrono::seconds(30)});
    s->Start();
    return s;
  };

  // Neither fetched nor cached: no result.
  config::SetDomain("https://localhost:1");
  EXPECT_FALSE(service()->DoCheck().has_value());

  box.Reset();
  box.server->Reply(policy_path, {{"json", {{"code", 0}, {"data", {{"is_active", true},
      {"process_list", {{{"id", "p1"}, {"name", "x"}, {"should_install", false}, {"level", 3}}}}}}}}});
  auto s = service();
  auto alarms = s->DoCheck();
  ASSERT_TRUE(alarms.has_value());
  ASSERT_EQ(alarms->size(), 1u);
  auto reported = [&] { return mgmtserver::StandIn::WaitFor([&] { return !box.server->Records(event_path).empty(); },
                                                             std::chrono::seconds(20)); };
  ASSERT_TRUE(reported());
  auto recs = box.server->Records(event_path);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(json::parse(Body(recs[0])),
            json::parse(R"({"process_list":[{"id":"p1","should_install":false,"signature":"","name":"x","level":3,"path":")" + x + "\"}]}"));

  // The server unreachable: the cached policy applies.
  config::SetDomain("https://localhost:1");
  auto cached = service()->DoCheck();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->size(), 1u);

  // An empty list clears the alarms and is still reported, as [].
  box.Reset();
  box.server->Reply(policy_path, {{"json", {{"code", 0}, {"data", {{"process_list", json::array()}}}}}});
  s = service();
  s->SetAlarmInfoCache(*cached);
  auto none = s->DoCheck();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(s->GetAlarmInfoCache().empty());
  ASSERT_TRUE(reported());
  recs = box.server->Records(event_path);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(Body(recs[0]), R"({"process_list":[]})");

  // A policy of the wrong shape is a fetch failure.
  box.server->Reply(policy_path, {{"json", {{"code", 0}, {"data", {{"process_list", "x"}}}}}});
  auto bad = NewRemoteAPIClient()->FetchProcessPolicy(Context::Background());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrFetchProcessPolicy()));
}

class FixedPolicy : public APIClient {
 public:
  explicit FixedPolicy(ProcessPolicyData p) : p_(std::move(p)) {}
  Result<ProcessPolicyData> FetchProcessPolicy(const Context&) override { return p_; }
  Error ReportProcessAlarm(const Context&, const ProcessAlarmData&) override { return Error(); }

 private:
  ProcessPolicyData p_;
};

// A codesign that never answers is ended by its time limit, so a check on
// request gives its answer and frees the holder.
TEST(ProcessCheck, HungSignerDoesNotHoldTheHolder) {
  Box();
  Processes procs;
  procs.Run("stuck", "hang");
  ProcMng holder([&] {
    Options o;
    o.api = std::make_shared<FixedPolicy>(ProcessPolicyData{true, {Entry(true, "stuck", "Signer")}});
    o.list = procs.List();
    o.codesign_timeout = std::chrono::milliseconds(300);
    return std::make_shared<Service>(o);
  });
  holder.StartService();
  auto alarms = holder.CheckProcessRisk();
  ASSERT_TRUE(alarms.has_value());
  // Unsigned as far as the check can tell: the name-only part is not asked
  // for, so the entry is missing.
  EXPECT_EQ(Rows(*alarms), (std::multiset<Row>{{true, "Signer", "stuck", ""}}));
  EXPECT_TRUE(holder.GetService());
  holder.StopService();
}

// Stopping the holder (logout) while a check signs a process that never
// answers ends the check at once: the stop does not wait for it, and the
// check gives no result.
TEST(ProcessCheck, StopEndsACheckUnderWay) {
  Box();
  Processes procs;
  procs.Run("stuck", "hang");
  std::promise<void> signing;
  std::atomic<bool> told{false};
  ProcMng holder([&] {
    Options o;
    o.api = std::make_shared<FixedPolicy>(ProcessPolicyData{true, {Entry(false, "", "Signer")}});
    o.list = procs.List();
    o.signer = [&](const Context& ctx, const std::string& path) {
      if (!told.exchange(true)) signing.set_value();
      return GetCodeSignAuthority(path, std::chrono::seconds(60), ctx);
    };
    return std::make_shared<Service>(o);
  });
  holder.StartService();
  std::optional<std::vector<ProcessData>> result{std::vector<ProcessData>{}};
  std::thread check([&] { result = holder.CheckProcessRisk(); });
  signing.get_future().wait();
  holder.StopService();
  EXPECT_FALSE(holder.GetService());
  check.join();
  EXPECT_FALSE(result.has_value()) << "the check ran to its end instead of being cancelled";
}

TEST(ProcessCheck, HolderKeepsOneServiceBetweenStartAndStop) {
  int made = 0;
  ProcMng holder([&] {
    ++made;
    Options o;
    o.api = std::make_shared<NoAPI>();
    return std::make_shared<Service>(o);
  });
  EXPECT_FALSE(holder.CheckProcessRisk().has_value());
  holder.StartService();
  auto first = holder.GetService();
  ASSERT_TRUE(first);
  holder.StartService();
  EXPECT_EQ(holder.GetService(), first);
  EXPECT_EQ(made, 1);
  holder.StopService();
  EXPECT_FALSE(holder.GetService());
  EXPECT_FALSE(first->IsRunning());
  holder.StartService();
  EXPECT_NE(holder.GetService(), first);
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace qv::procmng
