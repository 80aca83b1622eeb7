/*
 * Tests the log package from formatted text up to files on disk. The formatter tests compare whole
 * lines, the Init and logger tests go through the process-wide level and sink, and the writer
 * tests count and measure files in a temporary folder. Because level, sink and time zone are
 * shared by the whole process, tests that change them put back a known value before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "qv/agent/log/logger.h"
#include "qv/agent/log/rotating_writer.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace qv::agent::log;

namespace {

// Keeps formatted lines in memory. Log calls Write under the root mutex, so the vector needs no
// lock of its own while it is the installed sink.
class Capture : public Sink {
 public:
  void Write(const Entry& e) override { lines.push_back(NestedFormatter{}.Format(e)); }
  std::vector<std::string> lines;
};

// The timestamp holds no space, so cutting after the first one leaves the part that does not
// depend on the clock.
std::string AfterTime(const std::string& line) { return line.substr(line.find(' ') + 1); }

}  // namespace

TEST(AgentLogFormatter, FieldsSortedValuesOnlyLevelInFourLetters) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset has to follow each change of the variable.
  tzset();
  Entry e{std::chrono::system_clock::from_time_t(1662459630), Level::kError, {{"module", "KV"}, {"error", "x"}}, "msg"};
  // "error" sorts before "module", which puts [x] ahead of [KV] although module was added first.
  EXPECT_EQ(NestedFormatter{}.Format(e), "2022-09-06T10:20:30Z [ERRO] [x] [KV] msg\n");
  e.level = Level::kInfo;
  e.fields = {{"module", "JOB_MANAGER"}};
  e.message = "start daemon job [KV_GC_DAEMONJOB]";
  EXPECT_EQ(NestedFormatter{}.Format(e), "2022-09-06T10:20:30Z [INFO] [JOB_MANAGER] start daemon job [KV_GC_DAEMONJOB]\n");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(Rfc3339Local(e.time), "2022-09-06T18:20:30+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(AgentLogFormatter, FieldsOrderFirstThenSorted) {
  NestedFormatter f;
  f.FieldsOrder = {"z", "module"};
  Entry e{{}, Level::kWarn, {{"module", "M"}, {"a", "1"}, {"z", "Z"}}, "m"};
  // z and module are taken in the listed order; a is not listed and comes after them.
  EXPECT_EQ(AfterTime(f.Format(e)), "[WARN] [Z] [M] [1] m\n");
}

TEST(AgentLogCfg, ValidateLevels) {
  Cfg empty{"", ""};
  // An empty level is valid and counts as INFO.
  ASSERT_TRUE(empty.Validate().ok());
  EXPECT_EQ(empty.parsed, Level::kInfo);
  Cfg debug{"", "Debug"};
  ASSERT_TRUE(debug.Validate().ok());
  EXPECT_EQ(debug.parsed, Level::kDebug);
  Cfg warning{"", "warning"};
  ASSERT_TRUE(warning.Validate().ok());
  EXPECT_EQ(warning.parsed, Level::kWarn);
}

TEST(AgentLogInit, BadLevelChangesNothing) {
  SetLevel(Level::kWarn);
  // "verbose" is not a known level, so Init returns before it makes a sink and the path is never
  // touched.
  qv::Error err = Init(Cfg{"/nonexistent/zv.log", "verbose"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("failed to init log package", 0), 0u) << err.Text();
  // Each Wrap puts its text in front, so the root cause stands last, and Is still finds it through
  // two layers.
  EXPECT_TRUE(err.Text().ends_with("invalid configuration")) << err.Text();
  EXPECT_TRUE(err.Is(ErrInvalidCfg()));
  EXPECT_EQ(GetLevel(), Level::kWarn);
  SetLevel(Level::kInfo);
}

TEST(AgentLogInit, WritesFileAtLevelAndModuleLoggersFollowLevelChanges) {
  qv::testkit::TempDir tmp("qv-log");
  const fs::path dir = tmp.path();
  ASSERT_TRUE(Init(Cfg{(dir / "zv.log").string(), "info"}).ok());
  KvLogger().WithError(qv::Error("x")).Error("failed");
  // Dropped, as the level is still info; the same kind of call gets through after SetLevel, which
  // shows that loggers read the level on each call.
  KvLogger().Debug("hidden");
  SetLevel(Level::kDebug);
  JobManagerLogger().Debug("shown");
  SetLevel(Level::kInfo);
  // Replacing the sink releases the FileSink and closes its file before the temporary folder goes
  // away.
  SetSink(nullptr);
  std::ifstream in(dir / "zv.log");
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  // A third line would mean that the hidden message had been written.
  EXPECT_FALSE(std::getline(in, l3));
  EXPECT_EQ(AfterTime(l1), "[ERRO] [x] [KV] failed");
  EXPECT_EQ(AfterTime(l2), "[DEBU] [JOB_MANAGER] shown");
}

TEST(AgentLogLoggers, FourteenModules) {
  auto cap = std::make_shared<Capture>();
  SetSink(cap);
  for (const Logger* l : {&DefaultLogger(), &JobManagerLogger(), &GoRoutineLogger(), &ApiLogger(), &IpcLogger(),
                          &KvLogger(), &BsmLogger(), &ShieldLogger(), &GuiLogger(), &WatermarkLogger(), &DlpLogger(),
                          &AvLogger(), &ForensicsLogger(), &DevTokenLogger()}) {
    l->Info("m");
  }
  SetSink(nullptr);
  std::vector<std::string> got;
  for (const auto& l : cap->lines) got.push_back(AfterTime(l));
  std::vector<std::string> want;
  for (const char* m : {"DEFAULT", "JOB_MANAGER", "GO_ROUTINE", "API", "IPC", "KV", "BSM", "SHIELD", "GUI",
                        "WATERMARK", "DLP", "AV", "FORENSICS", "DEVICE_TOKEN"}) {
    want.push_back(std::string("[INFO] [") + m + "] m\n");
  }
  // Compares order as well as content, so each function must carry its own module name. The Info
  // calls need the root level to be info or more detailed.
  EXPECT_EQ(got, want);
}

TEST(AgentLogRotatingWriter, RotatesBeforePassingLimitAndKeepsThree) {
  qv::testkit::TempDir tmp("qv-log");
  const fs::path dir = tmp.path();
  std::string path = (dir / "zv.log").string();
  {
    // The file exists before the writer does, so this also checks that Open counts the bytes
    // already there.
    std::ofstream(path) << std::string(9 << 20, 'a');
  }
  RotatingWriter w(path);
  // 9 MiB plus 2 MiB passes the default 10 MiB, so the old file is moved aside whole and the new
  // one holds just these 2 MiB.
  ASSERT_TRUE(w.Write(std::string(2 << 20, 'b')).ok());
  EXPECT_EQ(fs::file_size(path), 2u << 20);
  std::regex dated(R"(zv-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  int backups = 0;
  for (const auto& de : fs::directory_iterator(dir)) {
    if (std::regex_match(de.path().filename().string(), dated)) {
      ++backups;
      EXPECT_EQ(fs::file_size(de.path()), 9u << 20);
    }
  }
  EXPECT_EQ(backups, 1);
  // One byte over the limit cannot fit even in an empty file and is refused.
  EXPECT_FALSE(w.Write(std::string((10 << 20) + 1, 'c')).ok());
}

TEST(AgentLogRotatingWriter, FourRotationsLeaveThreeDatedFiles) {
  qv::testkit::TempDir tmp("qv-log");
  const fs::path dir = tmp.path();
  std::string path = (dir / "zv.log").string();
  RotatingWriter w(path, {1000, 3, std::chrono::hours(24 * 30)});
  // The first write fills 800 of 1000 bytes and each of the other four needs a rotation, since 800
  // + 800 is 1600. Four backups are made and the oldest is pruned.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w.Write(std::string(800, 'x')).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct dated names
  }
  int files = 0;
  for (const auto& de : fs::directory_iterator(dir)) files += de.is_regular_file() ? 1 : 0;
  // Three backups and the active file.
  EXPECT_EQ(files, 4);
  // BackupName uses local time, so the expected hour holds when the process zone is UTC.
  EXPECT_EQ(RotatingWriter::BackupName("/a/zv.log", std::chrono::system_clock::from_time_t(1662459630)),
            "/a/zv-2022-09-06T10-20-30.000.log");
}

// The agent runs as root: a log folder others may write is made private, and
// one that is a link or another account's is not written at all.
TEST(AgentLogRotatingWriter, LogFolderMustBeOurs) {
  qv::testkit::TempDir tmp("qv-log");
  fs::path dir = tmp.path();
  fs::path logs = dir / "logs";
  fs::create_directories(logs);
  // Gives group and others write access without the sticky bit, the case in which the writer
  // tightens the mode.
  fs::permissions(logs, fs::perms::all);
  {
    RotatingWriter w((logs / "zv.log").string());
    ASSERT_TRUE(w.Write("line\n").ok());
  }
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::path linked = dir / "linked";
  fs::create_directory_symlink(elsewhere, linked);
  {
    RotatingWriter w((linked / "zv.log").string());
    EXPECT_FALSE(w.Write("line\n").ok());
  }
  // The refusal comes before the file is opened, so nothing is created behind the link.
  EXPECT_FALSE(fs::exists(elsewhere / "zv.log"));
}
