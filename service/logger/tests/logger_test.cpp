#include "qv/service/logger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "qv/helper/base.h"
#include "qv/testkit/temp_dir.h"

namespace qv::logger {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base_.empty());
    helper::SetCurrentPath(base_);
    UseStandardError();  // as at process start, whatever an earlier test set up
  }

  std::string Logs() const { return base_ + "/logs"; }
  std::set<std::string> Names(const std::string& dir) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testkit::TempDir tmp_{"qv-logger"};
  std::string base_ = tmp_.path();
};

TEST_F(LoggerTest, LineFormatOnStderrBeforeInit) {
  ::testing::internal::CaptureStderr();
  QVLOG("hello {} {}", 42, "x");
  QVLOGLN("label: ", "value", 7);
  QVLOG("ends already\n");
  std::string out = ::testing::internal::GetCapturedStderr();
  std::regex line(R"(QuorVane \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} logger_test\.cpp:\d+: )");
  std::istringstream in(out);
  std::string l;
  std::vector<std::string> lines;
  while (std::getline(in, l)) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << out;
  for (const auto& x : lines) EXPECT_TRUE(std::regex_search(x, line)) << x;
  EXPECT_TRUE(lines[0].ends_with(": hello 42 x"));
  EXPECT_TRUE(lines[1].ends_with(": label:  value 7"));  // a label ending in a blank is followed by two
  EXPECT_TRUE(lines[2].ends_with(": ends already"));
}

TEST_F(LoggerTest, ErrorPrintsLikeGoValue) {
  EXPECT_EQ(fmt::format("err {}", Error()), "err <nil>");
  EXPECT_EQ(fmt::format("err {}", Error::New("x").Wrap("y")), "err y: x");
}

// Whatever stands in place of the log folder or file is left as it is, the
// reason is said on standard error and the log goes there.
TEST_F(LoggerTest, ForeignThingsInPlaceOfTheLogAreLeftAlone) {
  fs::create_directory(base_ + "/elsewhere");
  std::ofstream(base_ + "/elsewhere/quorvane.log") << "theirs\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string said;
  } cases[] = {
      {"plain file", [&] { std::ofstream(Logs()) << "not a folder"; }, "check log dir err <nil>\n"},
      {"symlink folder", [&] { fs::create_directory_symlink(base_ + "/elsewhere", Logs()); },
       "is not a folder; left as it is"},
      {"symlink file",
       [&] {
         fs::create_directory(Logs());
         fs::create_symlink(base_ + "/elsewhere/quorvane.log", Logs() + "/quorvane.log");
       },
       "open log file err open " + Logs() + "/quorvane.log"},
      {"folder as file",
       [&] {
         fs::create_directory(Logs());
         fs::create_directory(Logs() + "/quorvane.log");
       },
       "open log file err open " + Logs() + "/quorvane.log"},
  };
  for (const auto& c : cases) {
    fs::remove_all(Logs());
    c.plant();
    auto before = fs::symlink_status(Logs()).type();
    ::testing::internal::CaptureStderr();
    InitLogger(Logs(), "quorvane.log");
    QVLOG("after init");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.said), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(": after init\n"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(fs::symlink_status(Logs()).type(), before) << c.name;
    EXPECT_EQ(Read(base_ + "/elsewhere/quorvane.log"), "theirs\n") << c.name;
    EXPECT_EQ(Logger(), nullptr) << c.name;
  }
  EXPECT_EQ(Read(Logs() + "/quorvane.log"), "");  // the folder planted last, untouched
  EXPECT_TRUE(fs::is_directory(Logs() + "/quorvane.log"));
}

// A service that started the file and a second writer (a -service command,
// a second instance) both keep every line.
TEST_F(LoggerTest, TwoWritersOfOneFileKeepEveryLine) {
  fs::create_directory(Logs());
  RotatingWriter first({Logs() + "/quorvane.log"}), second({Logs() + "/quorvane.log"});
  ASSERT_TRUE(first.Write("first 0\n").ok());  // makes the file
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(second.Write(fmt::format("second {}\n", i)).ok());
    ASSERT_TRUE(first.Write(fmt::format("first {}\n", i + 1)).ok());
  }
  std::string text = Read(Logs() + "/quorvane.log");
  for (int i = 0; i < 100; i++) {
    EXPECT_NE(text.find(fmt::format("second {}\n", i)), std::string::npos) << i;
    EXPECT_NE(text.find(fmt::format("first {}\n", i + 1)), std::string::npos) << i;
  }
  struct stat st {};
  ASSERT_EQ(::stat((Logs() + "/quorvane.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LoggerTest, MissingFolderIsReportedAndMade) {
  ::testing::internal::CaptureStderr();
  InitLogger(Logs(), "quorvane.log");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("check log dir err stat " + Logs() + ": no such file or directory\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(Logs()));
}

TEST_F(LoggerTest, RotationKeepsTwoBackupsAndWholeLines) {
  fs::create_directory(Logs());
  InitLogger(Logs(), "quorvane.log");
  std::string chunk(1000, 'x');
  for (int i = 0; i < 35 * 1048; i++) QVLOG("{} {}", i, chunk);  // about 35 MB
  std::set<std::string> names = Names(Logs());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names.count("quorvane.log"));
  std::regex backup(R"(quorvane-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)");
  int last = -1;
  for (const auto& n : names) {
    if (n == "quorvane.log") continue;
    EXPECT_TRUE(std::regex_match(n, backup)) << n;
  }
  // The backups are the two most recent full files: numbering runs on
  // without a gap into the current file, and no line is split.
  std::vector<std::string> order(names.begin(), names.end());  // backups sort by time, then "quorvane.log"
  for (const auto& n : order) {
    EXPECT_LE(fs::file_size(Logs() + "/" + n), 10u * 1048576u);
    std::ifstream in(Logs() + "/" + n);
    std::string l;
    while (std::getline(in, l)) {
      ASSERT_TRUE(l.starts_with("QuorVane ")) << n;
      size_t colon = l.find(".cpp:");
      size_t start = l.find(": ", colon) + 2;
      int num = std::stoi(l.substr(start));
      if (last >= 0) {
        ASSERT_EQ(num, last + 1) << n;
      }
      last = num;
      ASSERT_EQ(l.size() - l.find(' ', start) - 1, chunk.size());
    }
  }
  EXPECT_EQ(last, 35 * 1048 - 1);
}

TEST_F(LoggerTest, ConcurrentWritersNeverSplitLines) {
  fs::create_directory(Logs());
  RotatingWriter w({Logs() + "/quorvane.log", 20000, 2});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&w, t] {
      std::string line = std::string(99, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 500; i++) EXPECT_TRUE(w.Write(line).ok());
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Names(Logs()).size(), 3u);
  for (const auto& n : Names(Logs())) {
    std::string text = Read(Logs() + "/" + n);
    ASSERT_EQ(text.size() % 100, 0u) << n;
    for (size_t i = 0; i < text.size(); i += 100)
      ASSERT_EQ(text.substr(i, 100), std::string(99, text[i]) + "\n") << n;
  }
}

TEST_F(LoggerTest, RotatedFileKeepsPermission) {
  fs::create_directory(Logs());
  RotatingWriter w({Logs() + "/quorvane.log", 100, 2});
  ASSERT_TRUE(w.Write(std::string(60, 'a') + "\n").ok());
  ::chmod((Logs() + "/quorvane.log").c_str(), 0600);
  ASSERT_TRUE(w.Write(std::string(60, 'b') + "\n").ok());  // past 100 bytes: rotates first
  struct stat st {};
  ASSERT_EQ(::stat((Logs() + "/quorvane.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(Logs() + "/quorvane.log"), std::string(60, 'b') + "\n");
  EXPECT_EQ(Names(Logs()).size(), 2u);
}

TEST_F(LoggerTest, RestartAppendsToCurrentFile) {
  fs::create_directory(Logs());
  std::ofstream(Logs() + "/quorvane.log") << "earlier\n";
  RotatingWriter w({Logs() + "/quorvane.log"});
  ASSERT_TRUE(w.Write("later\n").ok());
  EXPECT_EQ(Read(Logs() + "/quorvane.log"), "earlier\nlater\n");
}

TEST_F(LoggerTest, ResetLogLeavesOnlyEmptyCurrentFile) {
  fs::create_directory(Logs());
  InitLogger(Logs(), "quorvane.log");
  QVLOG("before reset");
  std::ofstream(Logs() + "/quorvane-2020-01-01T00-00-00.000.log") << "old";
  std::ofstream(Logs() + "/keep.txt") << "mine";
  fs::create_directory(Logs() + "/sub");
  std::ofstream(Logs() + "/sub/quorvane-x.log") << "nested";
  ResetLog();
  EXPECT_EQ(Names(Logs()), (std::set<std::string>{"keep.txt", "quorvane.log", "sub"}));
  EXPECT_TRUE(Names(Logs() + "/sub").empty());
  EXPECT_EQ(fs::file_size(Logs() + "/quorvane.log"), 0u);
  QVLOG("after reset");
  EXPECT_NE(Read(Logs() + "/quorvane.log").find("after reset"), std::string::npos);
}

}  // namespace
}  // namespace qv::logger
