// Events built from scan results of real files, stored in a real store: the
// threat-type table, the choice of level and action, ids and hashes, and the
// reported state across new detections and reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "qv/agent/av/event/event.h"
#include "qv/agent/helper/system.h"
#include "qv/testkit/temp_dir.h"

using namespace qv::agent::av::event;
using namespace std::chrono_literals;

namespace {

// The standard EICAR test string: 68 bytes, with the escaped backslash counting as one.
constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Each test gets its own folder, store and hand-set clock. `dir` is declared before `store`, so
// the fixture lets go of the store before the folder object is destroyed.
struct AvEventTest : ::testing::Test {
  void SetUp() override {
    auto s = qv::agent::storage::Store::Open({dir.File("kv"), "0123456789abcdef", 0ns, 0ns});
    // A fatal failure in SetUp keeps the test body from running, so the tests may use `store`
    // without checking it.
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store = *s;
  }
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = dir.File(name);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned. Truncation lets a test replace the content at a path it already
    // used.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
  }
  // Builds a successful scan result without touching the file, so a test can name a path that is
  // missing or was swapped. The entries keep the given order, which decides between entries of
  // equal level.
  ResultWithTaskInfo Result(const std::string& path, std::vector<std::pair<std::string, std::string>> infos) {
    auto r = std::make_shared<shieldpb::AntiVirusScanResult>();
    r->set_success(true);
    r->set_file_name(path);
    for (auto& [name, type] : infos) {
      auto* m = r->add_malware_infos();
      m->set_malware_name(name);
      m->set_malware_type(type);
    }
    ResultWithTaskInfo t;
    t.ObjectType = kScanFiles;
    t.Result = r;
    return t;
  }
  // The options keep their order in the policy, since the level comes from the first match and the
  // action from the last. The parser gets the address of the fixture's clock and must not outlive
  // the fixture.
  EventParser Parser(std::vector<std::tuple<cfg2::AVThreatType, cfg2::AVThreatLevel, cfg2::AVRemediationAction>> opts) {
    auto cfg = std::make_shared<cfg2::AVCfg>();
    cfg->set_cfg_name("policy");
    cfg->set_cfg_version("v1");
    for (auto [t, l, a] : opts) {
      auto* o = cfg->add_threat_opts();
      o->set_threat_type(t);
      o->set_threat_level(l);
      o->set_remediation_action(a);
    }
    return EventParser(cfg, {store, &clock});
  }
  qv::testkit::TempDir dir{"qv-avev"};
  std::shared_ptr<qv::agent::storage::Store> store;
  qv::ManualClock clock{std::chrono::system_clock::from_time_t(1700000000)};
};

}  // namespace

// The name counts only for the exact type "Trojan". So "Miner" with type "trojan" falls through to
// THREAT_TYPE_MALWARE, as do "virus" and the empty type.
TEST(ThreatTypeMapTest, Table) {
  struct Case {
    const char* name;
    const char* type;
    cfg2::AVThreatType want;
  } cases[] = {
      {"x", "Hoax", cfg2::THREAT_TYPE_PHISHING},       {"x", "Junk", cfg2::THREAT_TYPE_VIRUS},
      {"x", "Virus", cfg2::THREAT_TYPE_VIRUS},         {"x", "Adware", cfg2::THREAT_TYPE_ADWARE},
      {"x", "Ransom", cfg2::THREAT_TYPE_RANSOM},       {"CoinMiner.a", "Trojan", cfg2::THREAT_TYPE_MINER},
      {"coinminer.a", "Trojan", cfg2::THREAT_TYPE_TROJAN}, {"Agent", "Trojan", cfg2::THREAT_TYPE_TROJAN},
      {"Miner", "trojan", cfg2::THREAT_TYPE_MALWARE},  {"x", "Spammer", cfg2::THREAT_TYPE_EVIL_EMAIL},
      {"x", "Spyware", cfg2::THREAT_TYPE_HACKTOOL},    {"x", "Stealer", cfg2::THREAT_TYPE_HACKTOOL},
      {"x", "Dropper", cfg2::THREAT_TYPE_HACKTOOL},    {"x", "HackTool", cfg2::THREAT_TYPE_HACKTOOL},
      {"x", "Riskware", cfg2::THREAT_TYPE_HACKTOOL},   {"x", "Downloader", cfg2::THREAT_TYPE_HACKTOOL},
      {"x", "Exploit", cfg2::THREAT_TYPE_EXPLOIT},     {"x", "Backdoor", cfg2::THREAT_TYPE_BACKDOOR},
      {"x", "", cfg2::THREAT_TYPE_MALWARE},            {"x", "virus", cfg2::THREAT_TYPE_MALWARE},
  };
  for (const auto& c : cases) EXPECT_EQ(ThreatTypeMap(c.name, c.type), c.want) << c.name << " / " << c.type;
}

TEST_F(AvEventTest, EventOfADetectedFile) {
  std::string path = Write("eicar.com", kEicar);
  auto p = Parser({{cfg2::THREAT_TYPE_VIRUS, cfg2::THREAT_LEVEL_HIGH, cfg2::QUAR_FILE_RECOVERABLE}});
  auto ev = p.Parse(Result(path, {{"Win.Test.EICAR", "Virus"}}));
  ASSERT_TRUE(ev.ok()) << ev.error().Text();
  auto md5 = qv::agent::helper::CalcFileMd5(path);
  ASSERT_TRUE(md5.ok());
  // The event id depends on the path alone, so a later detection at the same path has the same id
  // even when the content changed.
  EXPECT_EQ(ev->event_id(), Md5Hex(path));
  EXPECT_TRUE(ev->append());
  EXPECT_EQ(ev->create_at(), 1700000000u);
  EXPECT_EQ(ev->config_desc().cfg_version(), "v1");
  EXPECT_EQ(ev->threat_type(), cfg2::THREAT_TYPE_VIRUS);
  EXPECT_EQ(ev->threat_level(), cfg2::THREAT_LEVEL_HIGH);
  EXPECT_EQ(ev->scan_task().scan_mode(), cfg2::CLIENT_ACTIVE_SCAN);
  // The scan id is the MD5 of the content, unlike the event id, which is the MD5 of the path.
  EXPECT_EQ(ev->scan_task().scan_id(), *md5);
  const auto& tf = ev->threat_file();
  EXPECT_EQ(tf.object_path(), path);
  EXPECT_EQ(tf.object_hash(), "_" + Md5Hex(path) + "_" + *md5);
  // One underscore, 32 hex digits for the path, another underscore and 32 for the content: 1 + 32
  // + 1 + 32 = 66. The hash therefore changes when either the path or the content does.
  EXPECT_EQ(tf.object_hash().size(), 66u);
  EXPECT_EQ(tf.object_flag(), cfg2::OBJECT_TYPE_FILE);
  EXPECT_EQ(tf.object_md5(), *md5);
  EXPECT_EQ(tf.object_size(), std::string(kEicar).size());
  EXPECT_EQ(tf.object_type(), "text/plain");
  // The threat name is the enum's name for the mapped type; the engine's own name is kept apart in
  // raw_malware_name.
  EXPECT_EQ(tf.threat_name(), "THREAT_TYPE_VIRUS");
  EXPECT_EQ(tf.raw_malware_name(), "Win.Test.EICAR");
  EXPECT_EQ(tf.remediation_action(), cfg2::QUAR_FILE_RECOVERABLE);
}

// Option order settles level and action within one type, while the order of the scan entries
// settles a tie between types. In the last case Exploit has no option, and Adware comes before
// Virus in the scan result though after it in the policy, so "A" is expected.
TEST_F(AvEventTest, LevelOfTheFirstOptionActionOfTheLast) {
  std::string path = Write("f", kEicar);
  struct Case {
    std::vector<std::tuple<cfg2::AVThreatType, cfg2::AVThreatLevel, cfg2::AVRemediationAction>> opts;
    std::vector<std::pair<std::string, std::string>> infos;
    cfg2::AVThreatType type;
    cfg2::AVThreatLevel level;
    cfg2::AVRemediationAction action;
    std::string raw;
  } cases[] = {
      // One type listed twice: level of the first, action of the last.
      {{{cfg2::THREAT_TYPE_TROJAN, cfg2::THREAT_LEVEL_LOW, cfg2::REMIND_ONLY},
        {cfg2::THREAT_TYPE_TROJAN, cfg2::THREAT_LEVEL_HIGH, cfg2::QUAR_FILE_UNRECOVERABLE}},
       {{"Agent", "Trojan"}},
       cfg2::THREAT_TYPE_TROJAN, cfg2::THREAT_LEVEL_LOW, cfg2::QUAR_FILE_UNRECOVERABLE, "Agent"},
      // Several configured entries: the higher level wins.
      {{{cfg2::THREAT_TYPE_VIRUS, cfg2::THREAT_LEVEL_MIDDLE, cfg2::REMIND_ONLY},
        {cfg2::THREAT_TYPE_BACKDOOR, cfg2::THREAT_LEVEL_HIGH, cfg2::QUAR_FILE_RECOVERABLE}},
       {{"V", "Virus"}, {"B", "Backdoor"}},
       cfg2::THREAT_TYPE_BACKDOOR, cfg2::THREAT_LEVEL_HIGH, cfg2::QUAR_FILE_RECOVERABLE, "B"},
      // Equal levels: the first entry stays; entries of types not listed are skipped.
      {{{cfg2::THREAT_TYPE_VIRUS, cfg2::THREAT_LEVEL_MIDDLE, cfg2::REMIND_ONLY},
        {cfg2::THREAT_TYPE_ADWARE, cfg2::THREAT_LEVEL_MIDDLE, cfg2::REMIND_ONLY}},
       {{"X", "Exploit"}, {"A", "Adware"}, {"V", "Virus"}},
       cfg2::THREAT_TYPE_ADWARE, cfg2::THREAT_LEVEL_MIDDLE, cfg2::REMIND_ONLY, "A"},
  };
  for (const auto& c : cases) {
    auto ev = Parser(c.opts).Parse(Result(path, c.infos));
    ASSERT_TRUE(ev.ok()) << ev.error().Text();
    EXPECT_EQ(ev->threat_type(), c.type);
    EXPECT_EQ(ev->threat_level(), c.level);
    EXPECT_EQ(ev->threat_file().remediation_action(), c.action);
    EXPECT_EQ(ev->threat_file().raw_malware_name(), c.raw);
  }
}

// Three ways to have no usable malware entry share one error: no entries at all, a type the policy
// has no option for, and no policy.
TEST_F(AvEventTest, ResultsThatMakeNoEvent) {
  std::string path = Write("f", kEicar);
  auto p = Parser({{cfg2::THREAT_TYPE_VIRUS, cfg2::THREAT_LEVEL_LOW, cfg2::REMIND_ONLY}});
  EXPECT_TRUE(p.Parse(Result(path, {})).error().Is(ErrorParseMalwareName()));
  EXPECT_TRUE(p.Parse(Result(path, {{"T", "Trojan"}})).error().Is(ErrorParseMalwareName()));
  EXPECT_TRUE(EventParser(nullptr, {store, &clock}).Parse(Result(path, {{"V", "Virus"}})).error().Is(ErrorParseMalwareName()));
  // Virus has an option here, so the failure comes from reading the file and carries the system's
  // ENOENT.
  auto gone = p.Parse(Result(dir.File("gone"), {{"V", "Virus"}}));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Code(), ENOENT);
}

// The detected file swapped before the worker reads it: a FIFO (a blocking
// open waits for ever), links to a device that never ends or to another
// file, a folder on the way made a link. No event, at once.
TEST_F(AvEventTest, DetectedFileSwappedMakesNoEvent) {
  auto p = Parser({{cfg2::THREAT_TYPE_VIRUS, cfg2::THREAT_LEVEL_LOW, cfg2::REMIND_ONLY}});
  std::string real = Write("real", kEicar);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink(real, dir / "link");
  // "up" points back at the temporary folder, so "up/real" ends in a regular file and only a
  // folder on the way is a link. A check of the last path component alone would let it through.
  std::filesystem::create_directory_symlink(dir.path(), dir / "up");
  for (const char* name : {"fifo", "zero", "link", "up/real"}) {
    EXPECT_FALSE(p.Parse(Result(dir.File(name), {{"V", "Virus"}})).ok()) << name;
  }
  // The same regular file is refused under a cancelled context and accepted without one just
  // below, so the refusal is down to the cancellation and not to the file.
  qv::Context stopped = qv::Context::Background().Child();
  stopped.Cancel();
  EXPECT_FALSE(p.Parse(Result(real, {{"V", "Virus"}}), stopped).ok());
  EXPECT_TRUE(p.Parse(Result(real, {{"V", "Virus"}})).ok());
}

TEST_F(AvEventTest, ReportedStateAcrossDetectionsAndReports) {
  std::string path = Write("f", kEicar);
  auto p = Parser({{cfg2::THREAT_TYPE_VIRUS, cfg2::THREAT_LEVEL_LOW, cfg2::REMIND_ONLY}});
  // One detection as the worker would handle it: parse, then save. The returned event carries the
  // content hash of that moment, which MarkReported later compares with the stored one.
  auto detect = [&] {
    auto ev = p.Parse(Result(path, {{"V", "Virus"}}));
    EXPECT_TRUE(ev.ok());
    EXPECT_TRUE(p.Save(*ev).ok());
    return *ev;
  };
  // Reads the event back from the store, so the checks see the saved state and not the flag of the
  // event that Parse returned.
  auto append = [&] { return p.QueryByID(Md5Hex(path))->append(); };
  auto first = detect();
  EXPECT_TRUE(append());
  detect();  // again before any report: still unsent
  EXPECT_TRUE(append());
  ASSERT_TRUE(p.MarkReported(first).ok());
  EXPECT_FALSE(append());
  detect();  // the same content again: stays reported
  EXPECT_FALSE(append());
  // New content at the same path is a new threat: reported again.
  Write("f", std::string(kEicar) + "\n");
  // The added newline changes the content MD5 but not the path, so this event replaces the stored
  // one under the same id and is unsent again.
  auto second = detect();
  EXPECT_TRUE(append());
  // A report that sent the older content marks nothing.
  ASSERT_TRUE(p.MarkReported(first).ok());
  // `first` has the same id but the older content hash. Were it accepted, the new content would
  // count as reported without having been sent.
  EXPECT_TRUE(append());
  ASSERT_TRUE(p.MarkReported(second).ok());
  EXPECT_FALSE(append());
  // IsExist depends on what the file holds now: it is true while the content is the detected one
  // and false once the file is rewritten, though the stored event is still there.
  EXPECT_TRUE(p.IsExist(path));
  Write("f", "clean now");
  EXPECT_FALSE(p.IsExist(path));
}

TEST_F(AvEventTest, ListingSkipsRecordsThatDoNotDecode) {
  auto p = Parser({{cfg2::THREAT_TYPE_VIRUS, cfg2::THREAT_LEVEL_LOW, cfg2::REMIND_ONLY}});
  for (const char* name : {"a", "b"}) {
    auto ev = p.Parse(Result(Write(name, kEicar), {{"V", "Virus"}}));
    ASSERT_TRUE(ev.ok());
    ASSERT_TRUE(p.Save(*ev).ok());
  }
  // Three 0xff bytes are not a valid protobuf message. The key comes from EventKey, so the listing
  // meets this record among the real ones and has to pass over it.
  ASSERT_TRUE(store->SetItem(EventKey("0bad"), std::string("\xff\xff\xff", 3), 0ns).ok());
  auto all = p.QueryAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // The ids are MD5s of the paths, so this order need not follow the file names "a" and "b".
  EXPECT_LT((*all)[0].event_id(), (*all)[1].event_id());  // key order
  // Asked for by id, the broken record is an error, not a skipped entry; an absent id gives the
  // distinct ErrKeyNotFound.
  EXPECT_FALSE(p.QueryByID("0bad").ok());
  EXPECT_TRUE(p.QueryByID("missing").error().Is(qv::agent::storage::ErrKeyNotFound()));
}
