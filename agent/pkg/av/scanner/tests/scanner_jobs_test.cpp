// The scanner and parser jobs with the real scanning service and a test
// database: a scheduled scan (on a clock the test moves) finds threats to
// depth 3 of the user's folders, skips white-listed ones, stores events with
// the policy's type and level, and quarantines what the policy says.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "qv/agent/av/remediation/quar_box.h"
#include "qv/agent/av/scanner/scanner.h"
#include "qv/agent/log/logger.h"
#include "qv/agent/av/testenv/shield_env.h"
#include "qv/testkit/eventually.h"
#include "qv/testkit/temp_dir.h"
#include <fstream>

using namespace qv::agent::av;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cfg2 = quorvane::ostralune::cfg::v2;
namespace pb_scan = quorvane::ostralune::shield::v1;

namespace {

class Lines : public qv::agent::log::Sink {
 public:
  void Write(const qv::agent::log::Entry& e) override {
    std::lock_guard<std::mutex> l(mu_);
    all_.push_back(e.message);
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& m : all_) n += m.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

std::shared_ptr<cfg2::AVCfg> Policy() {
  auto cfg = std::make_shared<cfg2::AVCfg>();
  cfg->set_enable(true);
  cfg->set_cfg_version("v1");
  cfg->mutable_schedule_scan_cfg()->set_enable(true);
  cfg->mutable_schedule_scan_cfg()->set_scan_time("0 12 * * 1");
  auto add = [&](cfg2::AVThreatType t, cfg2::AVThreatLevel l, cfg2::AVRemediationAction a) {
    auto* o = cfg->add_threat_opts();
    o->set_threat_type(t);
    o->set_threat_level(l);
    o->set_remediation_action(a);
  };
  add(cfg2::THREAT_TYPE_MALWARE, cfg2::THREAT_LEVEL_HIGH, cfg2::QUAR_FILE_RECOVERABLE);
  add(cfg2::THREAT_TYPE_TROJAN, cfg2::THREAT_LEVEL_MIDDLE, cfg2::REMIND_ONLY);
  cfg->mutable_white_list_info()->mutable_file_skipped()->add_mac_file()->mutable_prefix()->set_value(
      "/Users/alice/Downloads/safe/");
  return cfg;
}

class ScannerJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(env_.store());
    ASSERT_TRUE(env_.StartShield());
    ASSERT_TRUE(env_.EnableEngine());
    jobs_.clock = &clock_;
    jobs_.store = env_.store();
    jobs_.shield = env_.shield();
    jobs_.current_user = [] { return qv::Result<std::string>(std::string("alice")); };
    jobs_.workers = 2;
  }
  remediation::BoxOptions Box() {
    remediation::BoxOptions o;
    o.shield = env_.shield();
    return o;
  }
  std::optional<event::ev2::AVEvent> Event(const std::string& path) {
    event::EventParser p(nullptr, {env_.store(), &clock_});
    auto ev = p.QueryByID(event::Md5Hex(path));
    if (!ev.ok()) return std::nullopt;
    return *ev;
  }

  testenv::ShieldEnv env_;
  // Sunday 1 March 2026, 10:07 UTC; the policy scans on Mondays at noon.
  qv::ManualClock clock_{std::chrono::system_clock::from_time_t(1772359620)};
  scanner::JobEnv jobs_;
};

}  // namespace

TEST_F(ScannerJobsTest, ScheduledScanStoresAndQuarantines) {
  const std::string eicar = env_.Put("/Users/alice/Downloads/a/b/eicar.com", testenv::kEicar);
  const std::string deep = env_.Put("/Users/alice/Downloads/a/b/c/deep.com", testenv::kEicar);
  const std::string safe = env_.Put("/Users/alice/Downloads/safe/eicar.com", testenv::kEicar);
  const std::string trojan = env_.Put("/Users/alice/Documents/clam.exe", testenv::ClamExe());
  const std::string clean = env_.Put("/Users/alice/Desktop/notes.txt", "nothing to see");
  const std::string elsewhere = env_.Put("/Users/bob/Downloads/eicar.com", testenv::kEicar);

  auto cfg = Policy();
  auto scanner = scanner::ScannerDaemonJob::New(cfg, jobs_);
  auto parser = scanner::ResultParserDaemonJob::New(scanner, cfg, jobs_);
  std::thread s([&] { scanner->Start(qv::Context::Background()); });
  std::thread p([&] { parser->Start(qv::Context::Background()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));  // the scheduler waits for Monday noon
  clock_.Advance(26h);

  auto parser_obj = std::make_shared<event::EventParser>(cfg, event::ParserEnv{env_.store(), &clock_});
  remediation::QuarBox box(parser_obj, Box());
  // The record is written once the copy is in quarantine.
  bool seen = qv::testkit::Eventually(
      [&] { return Event(eicar) && Event(trojan) && box.ChecksQuarFileExist(event::Md5Hex(eicar)); }, 60s);
  scanner->Stop();
  parser->Stop();
  s.join();
  p.join();
  ASSERT_TRUE(seen);
  auto ev = *Event(eicar);
  EXPECT_EQ(ev.threat_type(), cfg2::THREAT_TYPE_MALWARE);
  EXPECT_EQ(ev.threat_level(), cfg2::THREAT_LEVEL_HIGH);
  EXPECT_EQ(ev.threat_file().remediation_action(), cfg2::QUAR_FILE_RECOVERABLE);
  EXPECT_EQ(ev.threat_file().raw_malware_name(), "Win.Test.EICAR_NDB-1.UNOFFICIAL");
  auto tr = *Event(trojan);
  EXPECT_EQ(tr.threat_type(), cfg2::THREAT_TYPE_TROJAN);
  EXPECT_EQ(tr.threat_level(), cfg2::THREAT_LEVEL_MIDDLE);
  EXPECT_TRUE(fs::exists(trojan));  // remind only

  // The quarantined copy is the shield's entry named in the record.
  EXPECT_FALSE(fs::exists(eicar));
  auto records = box.QueryAllFile();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].EventID, ev.event_id());
  EXPECT_EQ((*records)[0].FilePath, eicar);
  EXPECT_TRUE(fs::exists(fs::path(env_.QuarantineDir()) / (*records)[0].EntryID));
  // Depth 4, the white list, clean files and other users' folders make no event.
  for (const auto& path : {deep, safe, clean, elsewhere}) EXPECT_FALSE(Event(path)) << path;
  EXPECT_TRUE(fs::exists(deep));
}

TEST_F(ScannerJobsTest, QuarantineKeepsEveryCopyAndOnlyTheDetectedContent) {
  auto cfg = Policy();
  auto parser = std::make_shared<event::EventParser>(cfg, event::ParserEnv{env_.store(), &clock_});
  remediation::QuarBox box(parser, Box());
  const std::string path = env_.Put("/Users/alice/Downloads/x.com", testenv::kEicar);
  auto detect = [&] {
    auto r = std::make_shared<event::shieldpb::AntiVirusScanResult>();
    r->set_success(true);
    r->set_file_name(path);
    auto* m = r->add_malware_infos();
    m->set_malware_name("Win.Test.EICAR_NDB-1.UNOFFICIAL");
    m->set_malware_type("Malware");
    event::ResultWithTaskInfo t;
    t.ObjectType = event::kScanFiles;
    t.Result = r;
    auto ev = parser->Parse(t);
    EXPECT_TRUE(ev.ok());
    return *ev;
  };
  // Changed since detection: left alone.
  auto stale = detect();
  env_.Put("/Users/alice/Downloads/x.com", "a harmless new file");
  EXPECT_TRUE(box.QuarFile(stale).Is(remediation::ErrorFileChanged()));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(box.ChecksQuarFileExist(stale.event_id()));

  env_.Put("/Users/alice/Downloads/x.com", testenv::kEicar);
  auto first = detect();
  ASSERT_TRUE(box.QuarFile(first).ok());
  EXPECT_FALSE(fs::exists(path));
  // The same content again at the path counts as a duplicate.
  env_.Put("/Users/alice/Downloads/x.com", testenv::kEicar);
  EXPECT_TRUE(box.QuarFile(detect()).Is(remediation::ErrorFileDuplicated()));
  // New content at the same path gets a copy of its own; the first stays.
  env_.Put("/Users/alice/Downloads/x.com", std::string(testenv::kEicar) + "\n");
  auto second = detect();
  ASSERT_TRUE(box.QuarFile(second).ok());
  auto records = box.QueryAllFile();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_NE((*records)[0].EntryID, (*records)[1].EntryID);
  for (const auto& r : *records) EXPECT_TRUE(fs::exists(fs::path(env_.QuarantineDir()) / r.EntryID)) << r.EntryID;

  // A restore brings back the copy of the event's content and drops its record only.
  ASSERT_TRUE(box.RecoverFile(second).ok());
  EXPECT_EQ(shield_testing::ReadFile(path), std::string(testenv::kEicar) + "\n");
  EXPECT_EQ(box.QueryAllFile()->size(), 1u);
  EXPECT_TRUE(box.ChecksQuarFileExist(first.event_id()));
  // Deleting where no record exists succeeds without a call.
  EXPECT_TRUE(box.DeleteQuarFile("00000000000000000000000000000000", "/nowhere").ok());
  const std::string first_entry = (*box.QueryAllFile())[0].EntryID;
  ASSERT_TRUE(box.DeleteQuarFile(first.event_id(), path).ok());
  EXPECT_TRUE(box.QueryAllFile()->empty());
  EXPECT_FALSE(fs::exists(fs::path(env_.QuarantineDir()) / first_entry));
  EXPECT_TRUE(box.RecoverFile(first).Is(remediation::ErrorFileNotExist()));
}

// Without the scanning service: the hand-over between the two jobs, a threat
// without a malware entry, and the stop that ends the parser workers.
TEST(JobsHandOverTest, EntrylessThreatsAreDroppedAndStopEndsTheParsers) {
  qv::testkit::TempDir dir("qv-avhand");
  auto store = qv::agent::storage::Store::Open({dir.File("kv"), "0123456789abcdef", 0ns, 0ns});
  ASSERT_TRUE(store.ok());
  scanner::JobEnv env;
  env.store = *store;
  env.workers = 1;
  env.current_user = [] { return qv::Result<std::string>(qv::Error("no console user")); };
  auto cfg = Policy();
  cfg->mutable_schedule_scan_cfg()->set_enable(false);
  auto s = scanner::ScannerDaemonJob::New(cfg, env);
  auto p = scanner::ResultParserDaemonJob::New(s, cfg, env);
  auto threat = [&](const std::string& name, bool with_entry) {
    std::string path = dir.File(name);
    std::ofstream(path) << testenv::kEicar;
    auto r = std::make_shared<event::shieldpb::AntiVirusScanResult>();
    r->set_success(true);
    r->set_file_name(path);
    if (with_entry) r->add_malware_infos()->set_malware_type("Trojan");
    auto t = std::make_shared<event::ResultWithTaskInfo>();
    t->ObjectType = event::kScanFiles;
    t->Result = r;
    return t;
  };
  EXPECT_FALSE(s->HandOver(threat("early", true), qv::Context::Background()));  // not running yet
  std::thread st([&] { s->Start(qv::Context::Background()); });
  std::thread pt([&] { p->Start(qv::Context::Background()); });
  ASSERT_TRUE(qv::testkit::Eventually([&] { return s->HandOver(threat("bare", false), qv::Context::Background()); }));
  ASSERT_TRUE(s->HandOver(threat("full", true), qv::Context::Background()));
  event::EventParser reader(nullptr, {*store, nullptr});
  ASSERT_TRUE(qv::testkit::Eventually([&] { return reader.QueryByID(event::Md5Hex(dir.File("full"))).ok(); }));
  EXPECT_FALSE(reader.QueryByID(event::Md5Hex(dir.File("bare"))).ok());
  auto old = s->ResultChan();
  s->Stop();
  st.join();
  EXPECT_TRUE(old->Closed());       // the parser workers see the end of their channel
  EXPECT_NE(s->ResultChan(), old);  // and a fresh one is in its place
  EXPECT_FALSE(s->HandOver(threat("late", true), qv::Context::Background()));
  p->Stop();
  pt.join();
  EXPECT_FALSE(p->IsRunning());
}

// A scan of the user's folders leaves with its job the files the scanning
// service could not scan in full (EICAR padded past the engine's limit);
// threats and clean files are not among them, nor a white-listed file. The
// next scan's record takes its place.
TEST_F(ScannerJobsTest, ScanRecordsFilesNotScannedInFull) {
  const std::string clean = env_.Put("/Users/alice/Desktop/notes.txt", "nothing to see");
  env_.Put("/Users/alice/Downloads/eicar.com", testenv::kEicar);
  const std::string padded = env_.Put("/Users/alice/Documents/padded.com", testenv::kEicar);
  fs::resize_file(padded, 101u << 20);  // sparse
  const std::string skipped = env_.Put("/Users/alice/Downloads/safe/padded.com", testenv::kEicar);
  fs::resize_file(skipped, 101u << 20);
  auto scanner = scanner::ScannerDaemonJob::New(Policy(), jobs_);
  const scanner::ScanRun run{"start active scanning task", Policy(), cfg2::CLIENT_ACTIVE_SCAN, true};
  scanner::RunScan(qv::Context::Background(), run, *scanner);
  scanner::NotScanned first = scanner->LastNotScanned();
  EXPECT_EQ(first.count, 1u);
  EXPECT_EQ(first.paths, std::vector<std::string>{padded});

  fs::remove(padded);
  scanner::RunScan(qv::Context::Background(), run, *scanner);
  EXPECT_EQ(scanner->LastNotScanned().count, 0u);
  EXPECT_TRUE(scanner->LastNotScanned().paths.empty());
  EXPECT_TRUE(fs::exists(clean));
}

// Stopping the scanner job ends a scheduled scan under way: it is blocked
// handing over to a full channel (no parser runs), and Stop returns only
// once the scan is over, long before it could have seen every file.
TEST_F(ScannerJobsTest, StopEndsAScheduledScan) {
  constexpr int kFiles = 1200;
  for (int i = 0; i < kFiles; ++i) {
    env_.Put("/Users/alice/Downloads/many/e" + std::to_string(i) + ".com", testenv::kEicar);
  }
  auto lines = std::make_shared<Lines>();
  qv::agent::log::SetSink(lines);
  auto scanner = scanner::ScannerDaemonJob::New(Policy(), jobs_);
  std::thread s([&] { scanner->Start(qv::Context::Background()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));
  clock_.Advance(26h);
  ASSERT_TRUE(qv::testkit::Eventually(
      [&] { return scanner->ResultChan()->Size() == scanner::kChannelCapacity; }, 120s));
  scanner->Stop();
  s.join();
  qv::agent::log::SetSink(nullptr);
  EXPECT_EQ(lines->Count("scanning task ended"), 1);
  EXPECT_LT(lines->Count("find ["), kFiles);
}

// The task queue: only server tasks are scanned, only under /Users, never a
// user's Library, Applications or hidden folders; single files go as files.
TEST_F(ScannerJobsTest, TaskQueueScansServerTasksUnderUsersOnly) {
  const std::string in_dir = env_.Put("/Users/alice/Work/eicar.com", testenv::kEicar);
  const std::string single = env_.Put("/Users/alice/single.com", testenv::kEicar);
  const std::string library = env_.Put("/Users/alice/Library/eicar.com", testenv::kEicar);
  const std::string hidden = env_.Put("/Users/alice/.cache/eicar.com", testenv::kEicar);
  const std::string outside = env_.Put("/opt/eicar.com", testenv::kEicar);
  const std::string by_client = env_.Put("/Users/carol/eicar.com", testenv::kEicar);
  auto cfg = Policy();
  cfg->mutable_schedule_scan_cfg()->set_enable(false);
  auto scanner = scanner::ScannerDaemonJob::New(cfg, jobs_);
  auto parser = scanner::ResultParserDaemonJob::New(scanner, cfg, jobs_);
  std::thread s([&] { scanner->Start(qv::Context::Background()); });
  std::thread p([&] { parser->Start(qv::Context::Background()); });
  auto submit = [&](const char* creator, std::vector<std::string> roots) {
    auto t = std::make_shared<task::ScanTask>();
    t->objectType = task::kScanFiles;
    t->creator = creator;
    t->maxDepth = 3;
    t->paths = std::move(roots);
    ASSERT_TRUE(scanner->TaskChan()->Offer(t));
  };
  submit(task::kClientTask, {env_.Path("/Users/carol")});
  submit(task::kServerTask, {env_.Path("/Users/alice/Library"), env_.Path("/Users/alice/.cache"), env_.Path("/opt"),
                             env_.Path("/Users/alice/Work"), single});
  bool seen = qv::testkit::Eventually([&] { return Event(in_dir) && Event(single); }, 60s);
  scanner->Stop();
  parser->Stop();
  s.join();
  p.join();
  ASSERT_TRUE(seen);
  for (const auto& path : {library, hidden, outside, by_client}) EXPECT_FALSE(Event(path)) << path;
}

TEST(RunningExecutablesTest, ListsThisProcess) {
  auto exes = scanner::RunningExecutables();
  ASSERT_TRUE(exes.ok());
  auto self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(std::find(exes->begin(), exes->end(), self), exes->end()) << self;
}

// The service runs four scans at once and refuses a fifth: the refused
// scheduled scan waits and asks again; the four go on to their ends.
TEST_F(ScannerJobsTest, RefusedScanWaitsAndLeavesTheOthersRunning) {
  const std::string eicar = env_.Put("/Users/alice/Downloads/eicar.com", testenv::kEicar);
  const std::string clean = env_.Put("/other/clean.txt", "clean");
  pb_scan::AntiVirusScanFilesRequest busy;
  for (int i = 0; i < 100000; ++i) busy.add_file_paths(clean);
  busy.set_is_stoppable(true);
  qv::Context others = qv::Context::Background().Child();
  std::vector<std::unique_ptr<qv::agent::bridge::shield::ScanStream>> running;
  for (int i = 0; i < 4; ++i) {
    qv::agent::bridge::shield::CallCtx c;
    c.ctx = others;
    auto s = env_.shield()->AntiVirusScanFiles(c, busy);
    ASSERT_TRUE(s.ok());
    pb_scan::AntiVirusScanResult r;
    ASSERT_TRUE((*s)->Read(&r));  // holds its place
    running.push_back(std::move(*s));
  }
  auto scanner = scanner::ScannerDaemonJob::New(Policy(), jobs_);
  auto parser = scanner::ResultParserDaemonJob::New(scanner, Policy(), jobs_);
  std::thread s([&] { scanner->Start(qv::Context::Background()); });
  std::thread p([&] { parser->Start(qv::Context::Background()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));
  clock_.Advance(26h);
  // Refused: the scan waits on the clock beside the scheduler.
  ASSERT_TRUE(clock_.WaitForSleepers(2, 60s));
  for (auto& r : running) {  // not stopped: each goes on
    pb_scan::AntiVirusScanResult res;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(r->Read(&res)) << i;
  }
  others.Cancel();
  for (auto& r : running) {
    pb_scan::AntiVirusScanResult res;
    while (r->Read(&res)) {
    }
    (void)r->Finish();
  }
  // Asked again once the places are free, it finds the threat.
  bool found = qv::testkit::Eventually(
      [&] {
        if (clock_.Sleepers() >= 2) clock_.Advance(scanner::kBusyRetry);
        return Event(eicar).has_value();
      },
      60s);
  scanner->Stop();
  parser->Stop();
  s.join();
  p.join();
  EXPECT_TRUE(found);
}

// The quarantine-zone delete says which of its two failures it met: the
// call that did not get through, and the service's refusal.
TEST_F(ScannerJobsTest, QuarantineDeleteLogsItsTwoFailures) {
  auto lines = std::make_shared<Lines>();
  qv::agent::log::SetSink(lines);
  auto idle = qv::agent::bridge::shield::ShieldDaemonJob::New();  // never started: no connection
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(remediation::AVEngineDeleteQuarFile(idle->get(), "0123abcd", "/Users/alice/x.com",
                                                   qv::Context::Background())
                   .ok());
  EXPECT_FALSE(remediation::AVEngineDeleteQuarFile(env_.shield().get(), "../escape", "/Users/alice/x.com",
                                                   qv::Context::Background())
                   .ok());
  qv::agent::log::SetSink(nullptr);
  EXPECT_EQ(lines->Count("failed to delete quar file, path: /Users/alice/x.com, uuid: 0123abcd"), 1);
  EXPECT_EQ(lines->Count("fail to delete quar file, path: /Users/alice/x.com; uuid: ../escape"), 1);
}
