// The entry point over real files under a test root, a real store and a
// manual clock: filters, the birth-time rule, the per-minute seen-before
// test, sources of events, volume copies and the job's life.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include "qv/agent/edlp/entrypoint.h"
#include "qv/agent/log/logger.h"
#include "qv/agent/edlp/eve/evidence_path.h"
#include "qv/agent/edlp/eve/file_stat.h"
#include "qv/testkit/temp_dir.h"
#include "rules.h"

namespace ep = qv::agent::edlp;
namespace eve = qv::agent::edlp::eve;
namespace xd = qv::agent::edlp::extdisk;
namespace ev = quorvane::ostralune::event::v2;
namespace fs = std::filesystem;
using namespace edlp_test;
using namespace std::chrono_literals;

namespace {

const std::string kWeChat = "com.tencent.xinWeChat";
const std::string kPhoneText = "payroll: call 13812345678 today";

pb::DlpRuleCfg Leak(const std::string& name, uint32_t priority, std::vector<std::string> tags) {
  pb::DlpRuleCfg r;
  r.set_rule_name(name);
  r.set_rule_version("v1");
  r.set_priority(priority);
  for (const auto& t : tags) r.add_match_sensitive_tag(t);
  return r;
}

void Reads(pb::DlpRuleCfg& r, const std::string& signer, const std::string& app, pb::DlpAppType type = pb::DLP_APP_TYPE_IM) {
  auto* src = r.mutable_event_source_cfg();
  src->set_enable_software_read_source(true);
  auto* e = src->add_mac_audit_software_read();
  e->set_process_signature(signer);
  e->set_app_key(app);
  e->set_app_type(type);
}

void ReadsLike(pb::DlpRuleCfg& r, const std::string& prefix, const std::string& app) {
  auto* src = r.mutable_event_source_cfg();
  src->set_enable_software_read_source(true);
  auto* e = src->add_mac_audit_software_read();
  e->mutable_process_signature_matcher()->mutable_contain()->set_value(prefix);
  e->set_app_key(app);
  e->set_app_type(pb::DLP_APP_TYPE_NOTE);
}

pb::DlpCfg PhonePolicy(std::vector<pb::DlpRuleCfg> rules) {
  pb::DlpCfg p = Policy({{.tag = "phone", .content = One(Sensitive(2))}});
  p.set_enable(true);
  for (auto& r : rules) *p.mutable_engine_cfg()->add_rules() = r;
  return p;
}

std::shared_ptr<qv::agent::openbsm::EDLPEvent> Read(uint32_t pid, const std::string& path, const std::string& signer) {
  auto e = std::make_shared<qv::agent::openbsm::EDLPEvent>();
  e->EventType = 72;
  e->PathToken = std::make_shared<qv::bsm::PathToken>();
  e->PathToken->Path = path;
  e->SubjectToken = std::make_shared<qv::bsm::Subject32Token>();
  e->SubjectToken->ProcessID = pid;
  e->IdentityToken = std::make_shared<qv::bsm::AppleIdentityToken>();
  e->IdentityToken->SignerID = signer;
  return e;
}

// Log lines, for waiting on a step that leaves nothing else to see.
struct LogLines : qv::agent::log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(const qv::agent::log::Entry& e) override {
    std::lock_guard lock(mu);
    lines.push_back(e.message);
  }
  bool Has(const std::string& m) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), m) != lines.end();
  }
};

class ScopedUTC {
 public:
  ScopedUTC() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~ScopedUTC() {
    unsetenv("TZ");
    tzset();
  }
};

struct Fixture {
  ScopedUTC utc;
  qv::testkit::TempDir tmp{"qv-h4-ep"};
  std::string root = tmp.File("root");
  qv::ManualClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<qv::agent::storage::Store> store;

  Fixture() {
    fs::create_directories(root + "/Users/alice/Documents");
    auto s = qv::agent::storage::Store::Open({.DBPath = tmp.File("db"), .EncryptionKey = std::string(16, 'k')}, clock);
    if (!s.ok()) throw std::runtime_error(s.error().Text());
    store = *s;
  }
  ep::Options Opts() {
    ep::Options o;
    o.store = store;
    o.clock = &clock;
    o.root = root;
    o.workers = 2;
    o.controller = [] { return nullptr; };
    qv::agent::edlp::actions::Options ao;
    ao.store = store;
    ao.root = root;
    ao.evidence_dir = tmp.File("evidence");
    o.inserter = std::make_shared<qv::agent::edlp::actions::Inserter>(ao);
    return o;
  }
  // A file under the root; returns its birth second.
  int64_t Write(const std::string& mac, const std::string& body) {
    fs::create_directories(fs::path(root + mac).parent_path());
    std::ofstream(root + mac) << body;
    return eve::StatPath(root + mac)->birth_sec;
  }
  std::vector<ev::DlpEvent> Events() {
    std::vector<ev::DlpEvent> out;
    auto all = store->QueryAll(eve::kEventKeyPrefix);
    if (!all.ok()) {
      ADD_FAILURE() << all.error().Text();
      return out;
    }
    const std::vector<std::string> values = std::move(*all);
    for (const auto& v : values) {
      if (v.empty()) continue;  // placeholder
      ev::DlpEvent e;
      EXPECT_TRUE(e.ParseFromString(v));
      out.push_back(e);
    }
    return out;
  }
  bool Placeholder(const std::string& id) { return store->Exists(eve::EventKey(id)).value_or(false); }
};

}  // namespace

TEST(Entrypoint, PathFilter) {
  struct Case {
    const char* path;
    bool examined;
  } cases[] = {
      {"/Users/alice/Documents/a.pdf", true},  {"/Users/alice/Library/Mail/x.eml", false},
      {"/Users/alice/Applications/x.app/y", false}, {"/Users/alice/.ssh/config", false},
      {"/private/tmp/a.txt", false},           {"/Users/alice/LibraryNotes/a.txt", false},
      {"/Users/Shared/a.pdf", true},           {"/Users/readme.txt", true},
      {"/User", false},                        {"/Users", true},
      {"/Usersx/alice/a", true},               {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ep::FilterBSMEventsByPath(c.path), c.examined) << c.path;
}

TEST(Entrypoint, SignersNamesAndRuleOrder) {
  Fixture f;
  auto a = Leak("five", 5, {"phone"}), b = Leak("ninety", 90, {"phone"}), c = Leak("twenty", 20, {"phone"});
  Reads(a, "com.x.app", "Foo");
  Reads(b, "com.x.app", "Bar", pb::DLP_APP_TYPE_BROWSER);
  Reads(c, "com.x.app", "Fo");
  auto legacy = Leak("legacy", 50, {"phone"});
  ReadsLike(legacy, "com.x", "Legacy");
  for (auto* r : {&a, &b, &c}) r->mutable_event_source_cfg()->set_enable_usb_source(true);
  auto job = ep::NewEntrypoint(PhonePolicy({a, b, c, legacy}), f.Opts());

  // Exact ids win over legacy matchers; rules in priority order.
  auto names = [](const std::vector<const qv::agent::engine::matcher::LeakageMatcher*>& ms) {
    std::vector<std::string> out;
    for (const auto* m : ms) out.push_back(m->LeakageRule.rule_name());
    return out;
  };
  EXPECT_EQ(names(job->Candidates("com.x.app")), (std::vector<std::string>{"ninety", "twenty", "five"}));
  EXPECT_EQ(names(job->Candidates("com.x.other")), (std::vector<std::string>{"legacy"}));
  EXPECT_TRUE(job->Candidates("org.unknown").empty());
  EXPECT_EQ(job->Policy().engine_cfg().rules(0).rule_name(), "ninety");

  struct Case {
    const char* signer;
    const char* name;
    pb::DlpAppType type;
  } cases[] = {
      // Names join in rule order (90, 20, 5); a name already held as a part is not added again.
      {"com.x.app", "Bar/Fo/Foo", pb::DLP_APP_TYPE_IM},
      {"com.x.other", "Legacy", pb::DLP_APP_TYPE_NOTE},
      {"org.unknown", "Unknown App", pb::DLP_APP_TYPE_UNDEFINED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job->GetAppName(c.signer), c.name) << c.signer;
    EXPECT_EQ(job->GetAppType(c.signer), c.type) << c.signer;
  }
  EXPECT_GE(job->WorkerCount(), 1);
  EXPECT_EQ(job->DaemonJobName(), "DLP_ENTRYPOINT_DAEMONJOB");
  EXPECT_EQ(job->Priority(), 50);
}

TEST(Entrypoint, BirthTimeAndTheMinuteRule) {
  Fixture f;
  auto rule = Leak("phone rule", 10, {"phone"});
  Reads(rule, kWeChat, "WeChat");
  rule.set_upload_file_ctrl(true);
  auto job = ep::NewEntrypoint(PhonePolicy({rule}), f.Opts());
  const std::string path = "/Users/alice/Documents/pay.txt";
  int64_t birth = f.Write(path, kPhoneText);
  // T0: a minute boundary late enough for the file to count as old.
  int64_t t0 = (birth + 60) / 60 * 60 + 60;
  auto at = [&](int64_t s) { f.clock.Set(std::chrono::system_clock::from_time_t(s)); };
  std::string last;
  auto read = [&](uint32_t pid = 7) { job->ProcessAuditEvent(qv::Context::Background(), *Read(pid, path, kWeChat), last); };

  struct Step {
    const char* what;
    int64_t at;
    uint32_t pid;
    size_t events_after;
  } steps[] = {
      {"younger than 10 s", birth + 5, 7, 0},
      {"birth in the future", birth - 100, 7, 0},
      {"10:00:30 first read", t0 + 30, 7, 1},
      {"10:00:50 same minute", t0 + 50, 7, 1},
      {"10:01:10 previous minute's id is there", t0 + 70, 7, 1},
      {"another process at once", t0 + 71, 8, 2},
      {"10:02:05 a new minute", t0 + 125, 7, 3},
  };
  for (const auto& s : steps) {
    at(s.at);
    read(s.pid);
    EXPECT_EQ(f.Events().size(), s.events_after) << s.what;
  }
  EXPECT_EQ(last, path);
  auto events = f.Events();
  ASSERT_FALSE(events.empty());
  const auto& e = events[0];
  EXPECT_EQ(e.leak_type(), pb::DLP_SOURCE_TYPE_SOFTWARE_READ);
  EXPECT_EQ(e.app_leak().app_name(), "WeChat");
  EXPECT_EQ(e.target_file().leak_file_path(), path);  // as the Mac names it
  EXPECT_EQ(e.leak_target_tag(), "phone");
  EXPECT_EQ(e.config_desc().cfg_name(), "phone rule");
  // The backup is the examined file's bytes.
  std::ifstream backup(eve::BackupFilePath(f.tmp.File("evidence"), e.event_id()));
  std::string kept((std::istreambuf_iterator<char>(backup)), {});
  EXPECT_EQ(kept, kPhoneText);

  // Changed content: another id, examined at once.
  f.Write(path, kPhoneText + " v2");
  at(t0 + 126);
  read();
  EXPECT_EQ(f.Events().size(), 4u);
}

TEST(Entrypoint, PlaceholderOnlyWhenNoRuleMatches) {
  Fixture f;
  auto rule = Leak("phone rule", 10, {"phone"});
  Reads(rule, kWeChat, "WeChat");
  auto job = ep::NewEntrypoint(PhonePolicy({rule}), f.Opts());
  const std::string path = "/Users/alice/Documents/plain.txt";
  int64_t birth = f.Write(path, "nothing sensitive");
  int64_t t0 = (birth + 60) / 60 * 60 + 60;
  std::string md5 = eve::Md5Hex("nothing sensitive"), last;
  auto read_at = [&](int64_t s) {
    f.clock.Set(std::chrono::system_clock::from_time_t(s));
    job->ProcessAuditEvent(qv::Context::Background(), *Read(7, path, kWeChat), last);
    return eve::BuildSoftwareReadDLPEventID(7, path, md5, f.clock.Now()).first;
  };
  std::string first = read_at(t0 + 30);
  EXPECT_TRUE(f.Placeholder(first));
  std::string second = read_at(t0 + 70);  // dropped: no placeholder of its own
  EXPECT_FALSE(f.Placeholder(second));
  std::string third = read_at(t0 + 100);  // the first placeholder expired: examined again
  EXPECT_EQ(third, second);
  EXPECT_TRUE(f.Placeholder(third));
  EXPECT_TRUE(f.Events().empty());
}

TEST(Entrypoint, SourcesOfEventsAndDroppedReads) {
  Fixture f;
  auto im = Leak("im", 10, {"phone"}), browser = Leak("browser", 20, {"phone"});
  Reads(im, kWeChat, "WeChat");
  Reads(browser, "com.google.Chrome", "Chrome", pb::DLP_APP_TYPE_BROWSER);
  auto job = ep::NewEntrypoint(PhonePolicy({im, browser}), f.Opts());
  int64_t birth = 0;
  for (const char* p : {"/Users/alice/Documents/a.txt", "/Users/alice/Documents/b.txt",
                        "/Users/alice/Library/c.txt", "/Users/alice/Documents/link.txt"}) {
    birth = f.Write(p, kPhoneText + p);
  }
  fs::remove(f.root + "/Users/alice/Documents/link.txt");
  fs::create_symlink(f.root + "/Users/alice/Documents/a.txt", f.root + "/Users/alice/Documents/link.txt");
  fs::create_directories(f.root + "/Users/alice/Documents/dir");
  f.clock.Set(std::chrono::system_clock::from_time_t(birth + 3600));
  std::string last;
  struct Case {
    std::string path, signer;
    std::optional<pb::DlpSourceType> source;
  } cases[] = {
      {"/Users/alice/Documents/a.txt", kWeChat, pb::DLP_SOURCE_TYPE_SOFTWARE_READ},
      {"/Users/alice/Documents/b.txt", "com.google.Chrome", pb::DLP_SOURCE_TYPE_BROWSER_UPLOAD},
      {"/Users/alice/Documents/a.txt", "org.unlisted", std::nullopt},   // signer filter
      {"/Users/alice/Library/c.txt", kWeChat, std::nullopt},            // path filter
      {"/Users/alice/Documents/dir", kWeChat, std::nullopt},            // a directory
      {"/Users/alice/Documents/gone.txt", kWeChat, std::nullopt},       // no such file
      {"/Users/alice/Documents/link.txt", kWeChat, std::nullopt},       // a link is not followed
      {"/Users/alice/Documents/../Documents/a.txt", kWeChat, std::nullopt},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    job->ProcessAuditEvent(qv::Context::Background(), *Read(9, c.path, c.signer), last);
    auto events = f.Events();
    ASSERT_EQ(events.size(), before + (c.source ? 1 : 0)) << c.path << " " << c.signer;
    if (!c.source) continue;
    before = events.size();
    bool found = false;
    for (const auto& e : events) {
      if (e.target_file().leak_file_path() != c.path) continue;
      found = true;
      EXPECT_EQ(e.leak_type(), *c.source);
      if (*c.source == pb::DLP_SOURCE_TYPE_BROWSER_UPLOAD) {
        EXPECT_EQ(e.browser_leak().browser_name(), "Chrome");
      } else {
        EXPECT_EQ(e.app_leak().app_name(), "WeChat");
      }
    }
    EXPECT_TRUE(found) << c.path;
  }
}

// After the audited read the user swaps the file's folder: for a link to a
// root-only folder holding a file of the same name, or for a folder into
// which another file was moved. Only the file the record names is examined.
TEST(Entrypoint, OnlyTheFileTheRecordNamesIsExamined) {
  Fixture f;
  auto im = Leak("im", 10, {"phone"});
  Reads(im, kWeChat, "WeChat");
  im.set_upload_file_ctrl(true);
  auto job = ep::NewEntrypoint(PhonePolicy({im}), f.Opts());
  const std::string mac = "/Users/alice/Documents/dX/f.txt";
  int64_t birth = f.Write(mac, kPhoneText + " mine");
  f.Write("/secret/f.txt", kPhoneText + " root only");
  f.clock.Set(std::chrono::system_clock::from_time_t(birth + 3600));
  auto id = [&](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat((f.root + p).c_str(), &st), 0) << p;
    return qv::agent::openbsm::FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  };
  const auto mine = id(mac), secret = id("/secret/f.txt");
  const std::string dx = f.root + "/Users/alice/Documents/dX";
  fs::rename(dx, dx + ".old");
  fs::create_directory_symlink(f.root + "/secret", dx);
  struct Case {
    const char* name;
    std::optional<qv::agent::openbsm::FileIdentity> file;
    std::function<void()> then;  // changes the tree for the next case
    bool event;
  } cases[] = {
      {"folder is a link now", mine, nullptr, false},
      {"folder is a link, record without attributes", std::nullopt,
       [&] {
         fs::remove(dx);
         fs::create_directories(dx);
         fs::rename(f.root + "/secret/f.txt", dx + "/f.txt");
       },
       false},
      {"another file moved in", mine, nullptr, false},
      {"the file the record names", secret, nullptr, true},
  };
  std::string last;
  uint32_t pid = 100;
  for (const auto& c : cases) {
    auto e = Read(++pid, mac, kWeChat);
    e->File = c.file;
    job->ProcessAuditEvent(qv::Context::Background(), *e, last);
    auto events = f.Events();
    EXPECT_EQ(events.size(), c.event ? 1u : 0u) << c.name;
    for (const auto& ev : events) EXPECT_NE(ev.target_file().leak_file_md5(), "") << c.name;
    if (c.then) c.then();
  }
}

// A monotonic clock that moves a second each time it is read, so a digest
// bound passes after a few chunks without any real waiting.
class SteppingClock : public qv::ManualClock {
 public:
  using ManualClock::ManualClock;
  MonoTime Mono() const override { return ManualClock::Mono() + std::chrono::seconds(steps_++); }

 private:
  mutable std::atomic<int64_t> steps_{0};
};

// A sparse 256 GiB file costs no more than a small one: its size is judged
// before any read, its content is not checked, its digest is taken only
// when a rule matched it (by name here) and given up at the time bound.
TEST(Entrypoint, LargeFilesAreJudgedBySizeBeforeAnyRead) {
  Fixture f;
  SteppingClock clock{std::chrono::system_clock::now()};
  auto logs = std::make_shared<LogLines>();
  qv::agent::log::SetSink(logs);
  pb::DlpCfg policy = Policy({{.tag = "phone", .content = One(Sensitive(2))}, {.tag = "named", .name = One(Contain("named"))}});
  policy.set_enable(true);
  auto rule = Leak("im", 10, {"phone", "named"});
  Reads(rule, kWeChat, "WeChat");
  rule.set_upload_file_ctrl(true);
  *policy.mutable_engine_cfg()->add_rules() = rule;
  ep::Options o = f.Opts();
  o.clock = &clock;
  o.max_file_size = 1 << 20;
  o.digest_limit = std::chrono::seconds(10);
  auto job = ep::NewEntrypoint(policy, o);
  const uint64_t huge = uint64_t{256} << 30;
  int64_t birth = 0;
  for (const char* p : {"/Users/alice/Documents/huge.txt", "/Users/alice/Documents/named-huge.txt"}) {
    birth = f.Write(p, kPhoneText);
    ASSERT_EQ(::truncate((f.root + p).c_str(), static_cast<off_t>(huge)), 0);
  }
  f.Write("/Users/alice/Documents/named-small.txt", "a few words");
  clock.Set(std::chrono::system_clock::from_time_t(birth + 3600));
  struct Case {
    std::string path;
    bool event, digest;
  } cases[] = {
      {"/Users/alice/Documents/huge.txt", false, false},       // content never checked
      {"/Users/alice/Documents/named-huge.txt", true, false},  // matched by name; digest given up
      {"/Users/alice/Documents/named-small.txt", true, true},
  };
  std::string last;
  uint32_t pid = 500;
  for (const auto& c : cases) {
    job->ProcessAuditEvent(qv::Context::Background(), *Read(++pid, c.path, kWeChat), last);
    const ev::DlpEvent* got = nullptr;
    auto events = f.Events();
    for (const auto& e : events) {
      if (e.target_file().leak_file_path() == c.path) got = &e;
    }
    ASSERT_EQ(got != nullptr, c.event) << c.path;
    if (got) {
      EXPECT_EQ(got->target_file().leak_file_md5().empty(), !c.digest) << c.path;
    }
  }
  EXPECT_TRUE(logs->Has("file " + f.root + "/Users/alice/Documents/huge.txt has " + std::to_string(huge) +
                        " bytes, over the limit of 1048576: no content check, no evidence copy, its digest only if a "
                        "rule matches"));
  EXPECT_TRUE(logs->Has("event of " + f.root + "/Users/alice/Documents/named-huge.txt goes without the file's digest"));
  // Evidence only of the small file.
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(f.tmp.File("evidence"))) kept += e.is_regular_file();
  EXPECT_EQ(kept, 1u);
  qv::agent::log::SetSink(nullptr);
}

// A read of an archive that holds a working copy of a sensitive repository
// is a leak of that repository: the archive is opened and its configuration
// checked, as the running agent does.
TEST(Entrypoint, ArchivesHoldingAWorkingCopyAreChecked) {
  Fixture f;
  pb::DlpCfg policy = PhonePolicy({});
  auto* repo = policy.mutable_data_discovery_cfg()->add_sensitive_repo_detect_rules();
  repo->set_sensitive_tag("code");
  repo->add_remote_url("git.example.com");
  auto rule = Leak("code", 10, {"code"});
  Reads(rule, kWeChat, "WeChat");
  *policy.mutable_engine_cfg()->add_rules() = rule;
  auto job = ep::NewEntrypoint(policy, f.Opts());
  const std::string wc = f.tmp.File("project");
  const std::string zip = f.root + "/Users/alice/Documents/project.zip";
  const std::string cmd = "git init -q '" + wc + "' && git -C '" + wc +
                          "' remote add origin https://git.example.com/team/project.git && cd '" + f.tmp.path() +
                          "' && bsdtar -a -cf '" + zip + "' project";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  f.Write("/Users/alice/Documents/plain.txt", "nothing of note");
  f.clock.Set(std::chrono::system_clock::now() + std::chrono::hours(1));
  std::string last;
  job->ProcessAuditEvent(qv::Context::Background(), *Read(700, "/Users/alice/Documents/project.zip", kWeChat), last);
  job->ProcessAuditEvent(qv::Context::Background(), *Read(701, "/Users/alice/Documents/plain.txt", kWeChat), last);
  auto events = f.Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].has_target_git_repo());
  EXPECT_EQ(events[0].target_git_repo().local_path(), "/Users/alice/Documents/project.zip");
  EXPECT_EQ(events[0].target_git_repo().remote_url(), "git@git.example.com:team/project.git");
  // The private extraction folders went with their checks.
  const fs::path extract = f.root + "/usr/local/quorvane/data/tmp";
  EXPECT_TRUE(!fs::exists(extract) || fs::is_empty(extract));
}

TEST(Entrypoint, StoreErrorInSeenBeforeTestDoesNotDropTheRead) {
  Fixture f;
  auto rule = Leak("phone rule", 10, {"phone"});
  Reads(rule, kWeChat, "WeChat");
  auto opts = f.Opts();
  // The job's own store fails; the inserter's works.
  auto broken = qv::agent::storage::Store::Open({.DBPath = f.tmp.File("db2"), .EncryptionKey = std::string(16, 'k')}, f.clock);
  ASSERT_TRUE(broken.ok());
  (*broken)->Close();
  opts.store = *broken;
  auto job = ep::NewEntrypoint(PhonePolicy({rule}), opts);
  int64_t birth = f.Write("/Users/alice/Documents/a.txt", kPhoneText);
  f.clock.Set(std::chrono::system_clock::from_time_t(birth + 3600));
  std::string last;
  job->ProcessAuditEvent(qv::Context::Background(), *Read(7, "/Users/alice/Documents/a.txt", kWeChat), last);
  EXPECT_EQ(f.Events().size(), 1u);
}

TEST(Entrypoint, CopyEventsUseTheUsbRulesOnly) {
  Fixture f;
  auto usb = Leak("usb", 10, {"phone"});
  usb.mutable_event_source_cfg()->set_enable_usb_source(true);
  auto reads = Leak("reads", 90, {"phone"});
  Reads(reads, kWeChat, "WeChat");
  auto job = ep::NewEntrypoint(PhonePolicy({usb, reads}), f.Opts());
  f.Write("/Volumes/Backup Disk/plan.txt", kPhoneText);
  f.Write("/Volumes/Backup Disk/note.txt", "harmless");
  // Young files are not skipped for copies.
  f.clock.Set(std::chrono::system_clock::now());
  job->ProcessCopyEvent(qv::Context::Background(), {xd::kFileCreated, "/Volumes/Backup Disk/plan.txt"});
  job->ProcessCopyEvent(qv::Context::Background(), {xd::kFileCreated, "/Volumes/Backup Disk/note.txt"});
  job->ProcessCopyEvent(qv::Context::Background(), {xd::kFileCreated, "/Volumes/Backup Disk/gone.txt"});
  auto events = f.Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.leak_type(), pb::DLP_SOURCE_TYPE_USB);
  EXPECT_EQ(e.usb_leak().device_name(), "Backup Disk");
  EXPECT_EQ(e.config_desc().cfg_name(), "usb");
  EXPECT_EQ(e.event_id(), eve::BuildUsbDLPEventID("/Volumes/Backup Disk/plan.txt", eve::Md5Hex(kPhoneText), f.clock.Now()));
}

TEST(Entrypoint, RunsStopsDiscardsAndRestarts) {
  Fixture f;
  auto rule = Leak("phone rule", 10, {"phone"});
  Reads(rule, kWeChat, "WeChat");
  auto job = ep::NewEntrypoint(PhonePolicy({rule}), f.Opts());
  job->Stop();  // not running: nothing happens
  EXPECT_FALSE(job->IsRunning());
  int64_t birth = f.Write("/Users/alice/Documents/a.txt", kPhoneText);
  f.clock.Set(std::chrono::system_clock::from_time_t(birth + 3600));

  for (int run = 0; run < 2; ++run) {
    auto q = job->EDLPChan();
    std::thread starter([&] { job->Start(qv::Context::Background()); });
    ASSERT_TRUE(q->Offer(Read(100 + run, "/Users/alice/Documents/a.txt", kWeChat)));
    for (int i = 0; i < 200 && f.Events().size() < static_cast<size_t>(run + 1); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.Events().size(), static_cast<size_t>(run + 1)) << "run " << run;
    EXPECT_TRUE(job->IsRunning());
    job->Stop();
    starter.join();
    EXPECT_FALSE(job->IsRunning());
    EXPECT_TRUE(q->Closed());
    EXPECT_NE(job->EDLPChan(), q);  // a fresh queue for the next run
  }
  // Events still queued when the job stops are discarded.
  auto q = job->EDLPChan();
  ASSERT_TRUE(q->Offer(Read(555, "/Users/alice/Documents/a.txt", kWeChat)));
  job->Stop();
  EXPECT_EQ(job->EDLPChan()->Size(), 1u);  // not running: Stop did nothing
}

TEST(Entrypoint, WorkersStartWithUsbRulesOnly) {
  Fixture f;
  pb::DlpCfg p;
  p.set_enable(true);
  auto usb = Leak("usb", 10, {"phone"});
  usb.mutable_event_source_cfg()->set_enable_usb_source(true);
  *p.mutable_engine_cfg()->add_rules() = usb;
  auto opts = f.Opts();
  opts.volumes.mountinfo = f.tmp.File("none");
  auto job = ep::NewEntrypoint(p, opts);
  auto copies = job->VolumeCopyChan();
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(copies->Offer({xd::kFileCreated, "/Volumes/S/f" + std::to_string(i)}));
  std::thread starter([&] { job->Start(qv::Context::Background()); });
  for (int i = 0; i < 500 && copies->Size() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(copies->Size(), 0u);  // drained, so a monitor never waits forever
  job->Stop();
  starter.join();
}

TEST(Entrypoint, FailingWorkerIsReplaced) {
  Fixture f;
  auto rule = Leak("phone rule", 10, {"phone"});
  Reads(rule, kWeChat, "WeChat");
  auto opts = f.Opts();
  opts.workers = 1;
  int parses = 0;
  opts.extractor = std::make_shared<qv::agent::edlp::extractor::Extractor>(qv::agent::edlp::extractor::Options{
      .parse_text = [&](const qv::Context&, auto, const std::string&) -> qv::Result<std::string> {
        ++parses;
        throw std::runtime_error("parser crashed");
      }});
  auto job = ep::NewEntrypoint(PhonePolicy({rule}), opts);
  auto logs = std::make_shared<LogLines>();
  qv::agent::log::SetSink(logs);
  int64_t birth = f.Write("/Users/alice/Documents/boom.pdf", "%PDF-1.4 crash");
  f.Write("/Users/alice/Documents/a.txt", kPhoneText);
  f.clock.Set(std::chrono::system_clock::from_time_t(birth + 3600));
  std::thread starter([&] { job->Start(qv::Context::Background()); });
  auto q = job->EDLPChan();
  ASSERT_TRUE(q->Offer(Read(7, "/Users/alice/Documents/boom.pdf", kWeChat)));
  ASSERT_TRUE(q->Offer(Read(7, "/Users/alice/Documents/a.txt", kWeChat)));
  for (int i = 0; i < 250 && f.Events().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(f.Events().size(), 1u);  // the replacement handled the next read
  job->Stop();
  starter.join();
  qv::agent::log::SetSink(nullptr);
  // The failed worker named the file it failed on before it was replaced;
  // the replacement names its own last file when the job ends.
  std::vector<std::string> said;
  for (const auto& l : logs->lines) {
    if (l.starts_with("last checked file path: ") || l.starts_with("identifier 0 recovering")) said.push_back(l);
  }
  EXPECT_EQ(said, (std::vector<std::string>{"last checked file path: /Users/alice/Documents/boom.pdf",
                                            "identifier 0 recovering",
                                            "last checked file path: /Users/alice/Documents/a.txt"}));
}

// A tmpfs mounted at <root>/Volumes/STICK while the job runs: a copy onto
// it becomes one stored event after the copy.
TEST(Entrypoint, CopyOntoAMountedVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  Fixture f;
  auto usb = Leak("usb", 10, {"phone"});
  usb.mutable_event_source_cfg()->set_enable_usb_source(true);
  usb.set_upload_file_ctrl(true);
  auto opts = f.Opts();
  qv::ManualClock volume_clock;
  opts.volumes.clock = &volume_clock;
  opts.volumes.volume_latency = 300ms;
  std::string table = f.tmp.File("mountinfo");
  std::ofstream(table) << "40 1 0:40 / " << f.root << "/Volumes/STICK rw - msdos /dev/disk2s1 rw\n";
  opts.volumes.mountinfo = table;
  qv::WaitGroup watching;
  watching.Add(2);
  opts.volumes.on_watching = [&](const std::string&) { watching.Done(); };
  auto log = std::make_shared<LogLines>();
  qv::agent::log::SetSink(log);
  qv::agent::log::SetLevel(qv::agent::log::Level::kDebug);
  auto job = ep::NewEntrypoint(PhonePolicy({usb}), opts);
  std::thread starter([&] { job->Start(qv::Context::Background()); });
  struct Stop {
    std::shared_ptr<ep::Entrypoint> job;
    std::thread& t;
    ~Stop() {
      job->Stop();
      if (t.joinable()) t.join();
      qv::agent::log::SetSink(nullptr);
      qv::agent::log::SetLevel(qv::agent::log::Level::kInfo);
    }
  } stop{job, starter};

  std::string stick = f.root + "/Volumes/STICK";
  for (int i = 0; i < 100 && !fs::exists(f.root + "/Volumes"); ++i) std::this_thread::sleep_for(20ms);
  fs::create_directories(stick);
  ASSERT_EQ(::mount("qv-h4-stick", stick.c_str(), "tmpfs", 0, "size=8m"), 0) << strerror(errno);
  ASSERT_TRUE(volume_clock.WaitForSleepers(1, 10s));
  volume_clock.Advance(5s);
  watching.Wait();  // the watcher and the volume's monitor
  std::string src = f.tmp.File("plan.txt");
  std::ofstream(src) << kPhoneText;
  ASSERT_EQ(std::system(("cp " + src + " " + stick + "/plan.txt").c_str()), 0);
  for (int i = 0; i < 250 && f.Events().empty(); ++i) std::this_thread::sleep_for(20ms);
  auto events = f.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].usb_leak().device_name(), "STICK");
  EXPECT_EQ(events[0].target_file().leak_file_path(), "/Volumes/STICK/plan.txt");
  std::ifstream backup(eve::BackupFilePath(f.tmp.File("evidence"), events[0].event_id()));
  std::string kept((std::istreambuf_iterator<char>(backup)), {});
  EXPECT_EQ(kept, kPhoneText);

  // Another directory comes and goes under /Volumes: its removal must not
  // end the monitor of STICK.
  fs::create_directory(f.root + "/Volumes/OTHER");
  fs::remove(f.root + "/Volumes/OTHER");
  for (int i = 0; i < 250 && !log->Has("external volume unmount, path: /Volumes/OTHER"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(log->Has("external volume unmount, path: /Volumes/OTHER"));
  std::ofstream(src) << kPhoneText << " again";
  ASSERT_EQ(std::system(("cp " + src + " " + stick + "/plan2.txt").c_str()), 0);
  for (int i = 0; i < 250 && f.Events().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.Events().size(), 2u);
  ::umount2(stick.c_str(), MNT_DETACH);
}
