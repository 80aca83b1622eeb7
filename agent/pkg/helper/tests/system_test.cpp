#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "qv/agent/helper/system.h"
#include "qv/fakemac/fakemac.h"
#include "qv/paths.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace qv::agent::helper;

TEST(AgentHelper, ConsoleUserAskedAgainEachTime) {
  auto fake = qv::fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE((*fake)->SetFixture("stat.-f", "alice\n").ok());
  EXPECT_EQ(*GetCurrentUser(), "alice");
  ASSERT_TRUE((*fake)->SetFixture("stat.-f", "bob\n").ok());
  EXPECT_EQ(*GetCurrentUser(), "bob");
  auto calls = (*fake)->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"-f", "%Su", "/dev/console"}));
  ASSERT_TRUE((*fake)->SetFixture("stat.-f", "nosuchuser-qv\n").ok());
  EXPECT_EQ(GetCurrentUserHomeDir(), "");
  ASSERT_TRUE((*fake)->SetFixture("stat.-f", "root\n").ok());
  EXPECT_EQ(GetCurrentUserHomeDir(), "/root");
  ASSERT_TRUE((*fake)->SetFixture("stat.-f", "", "no", 1).ok());
  EXPECT_FALSE(GetCurrentUser().ok());
}

TEST(AgentHelper, DeviceFactsFromTools) {
  auto fake = qv::fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE((*fake)->SetFixture("scutil.--get.ComputerName", "Alice's Mac\n").ok());
  EXPECT_EQ(ReadComputerName(), "Alice's Mac");
  ASSERT_TRUE((*fake)->SetFixture("ioreg.-l", "  | |   \"IOPlatformSerialNumber\" = \"C02XYZ123\"\n").ok());
  EXPECT_EQ(ReadSerialNumber(), "C02XYZ123");
  ASSERT_TRUE((*fake)->SetFixture("ioreg.-l", "nothing\n").ok());
  ASSERT_TRUE((*fake)->SetFixture("system_profiler.SPHardwareDataType",
                                  "Hardware:\n\n    Hardware Overview:\n      Serial Number (system): F00BAR: x\n").ok());
  EXPECT_EQ(ReadSerialNumber(), "F00BAR");
}

TEST(AgentHelper, OSVersionFromPlist) {
  qv::testkit::TempDir tmp("qv-helper");
  const fs::path dir = tmp.path();
  qv::SetSystemRoot(dir.string());
  fs::create_directories(dir / "System/Library/CoreServices");
  auto write = [&](const std::string& v) {
    std::ofstream(dir / "System/Library/CoreServices/SystemVersion.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>ProductName</key><string>macOS</string><key>ProductVersion</key><string>"
        << v << "</string></dict></plist>\n";
    ResetOSVersionCache();
  };
  struct Case {
    std::string text;
    int major, minor, patch;
  } cases[] = {{"11.4", 11, 4, 0}, {"10.15.7", 10, 15, 7}, {"13", 13, 0, 0}, {"10.14.6.1", 10, 14, 6}};
  for (const auto& c : cases) {
    write(c.text);
    auto v = ReadOSSemanticVersion();
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::tie(c.major, c.minor, c.patch)) << c.text;
  }
  write("12.a");
  EXPECT_EQ(ReadOSSemanticVersion().error().Text(), "strconv.Atoi: parsing \"a\": invalid syntax");
  ResetOSVersionCache();
  fs::remove(dir / "System/Library/CoreServices/SystemVersion.plist");
  EXPECT_FALSE(ReadOSSemanticVersion().ok());
  qv::SetSystemRoot("");
}

TEST(AgentHelper, FileExistAndMd5) {
  qv::testkit::TempDir tmp("qv-helper");
  const fs::path dir = tmp.path();
  std::string f = (dir / "f").string();
  std::ofstream(f) << std::string(200000, 'a');
  auto md5 = CalcFileMd5(f);
  ASSERT_TRUE(md5.ok());
  auto want = Exec("md5sum", {f});  // the Debian tool, found on PATH
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(*md5, want->substr(0, 32));
  EXPECT_FALSE(CalcFileMd5((dir / "none").string()).ok());
  EXPECT_TRUE(FileExist(f));
  EXPECT_FALSE(FileExist((dir / "none").string()));
}

// A detected file a user swapped before it is hashed: each is an error at
// once, never a blocked or endless read, never the bytes behind a link.
TEST(AgentHelper, Md5OfWhatAUserSwapsInFailsAtOnce) {
  qv::testkit::TempDir tmp("qv-helper");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "f") << "content";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "f", dir / "link");
  fs::create_directory_symlink(dir, dir / "up");
  for (const char* name : {"fifo", "zero", "link", "up/f"}) {
    EXPECT_FALSE(CalcFileMd5((dir / name).string()).ok()) << name;
  }
  EXPECT_FALSE(CalcFileMd5("/dev/zero").ok());
  qv::Context cancelled = qv::Context::Background().Child();
  cancelled.Cancel();
  EXPECT_FALSE(CalcFileMd5((dir / "f").string(), cancelled).ok());
  EXPECT_TRUE(CalcFileMd5((dir / "f").string()).ok());
}

TEST(AgentHelper, UTF8Repair) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xed\xa0\x80x", "x"},                     // a surrogate is dropped
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},   // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(UTF8String(c.in), c.out);
}

// A macOS tool named by its path runs from the tool root, never the Debian
// tool of the same name; the shells run as they are; a bare name in a shell
// line finds the tool root's folders first.
TEST(AgentHelper, ExecRunsMacToolsFromTheToolRoot) {
  auto fake = qv::fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE((*fake)->SetFixture("sw_vers.-productVersion", "14.2\n").ok());
  auto direct = Exec("/usr/bin/sw_vers", {"-productVersion"});
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  EXPECT_EQ(*direct, "14.2\n");
  auto bare = ExecShell("sw_vers -productVersion");
  ASSERT_TRUE(bare.ok()) << bare.error().Text();
  EXPECT_EQ(*bare, "14.2\n");
  auto calls = (*fake)->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "sw_vers");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-productVersion"}));
}

TEST(AgentHelper, ExecReportsStatusAndKeepsOutput) {
  EXPECT_EQ(*ExecShell("printf 'a\\nb\\n'; echo err >&2"), "a\nb\n");
  EXPECT_FALSE(ExecShell("exit 3").ok());
  EXPECT_FALSE(Exec("/nonexistent/tool", {}).ok());
}
