#include "anti_virus/quarantine_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
using anti_virus::QuarantineHandler;
using shield_testing::ReadFile;
using shield_testing::TempDir;
using shield_testing::WriteFile;

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class QuarantineTest : public ::testing::Test {
 protected:
  fs::path qdir() { return dir_ / "quarantine"; }
  QuarantineHandler Store() { return QuarantineHandler(qdir(), std::string(anti_virus::kDefaultQuarantineKey)); }
  TempDir dir_;
};

TEST_F(QuarantineTest, RoundTripIsByteIdenticalAndMatchesIndependentXor) {
  const size_t kMiB4 = anti_virus::kQuarantineBlockSize;
  for (size_t size : {size_t{0}, size_t{1}, kMiB4 - 1, kMiB4, kMiB4 + 1, size_t{100} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    fs::path origin = dir_ / "victim.bin";
    std::string data = RandomBytes(size);
    WriteFile(origin, data);
    ASSERT_TRUE(Store().QuarantineFile("0123abcd", origin).ok());
    EXPECT_FALSE(fs::exists(origin));
    fs::path entry = qdir() / "0123abcd";
    EXPECT_EQ(fs::file_size(entry), size);
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(qdir()).permissions() & fs::perms::all, fs::perms::owner_all);
    if (size <= kMiB4 + 1) {  // the independent check is slow in Python beyond a few blocks
      WriteFile(dir_ / "copy.bin", data);
      std::string cmd = std::string("/usr/bin/python3 ") + XOR_CHECK_PY + " " + (dir_ / "copy.bin").string() + " " +
                        entry.string() + " '" + std::string(anti_virus::kDefaultQuarantineKey) + "'";
      int rc = -1;
      shield_testing::Shell(cmd, &rc);
      EXPECT_EQ(rc, 0);
    }
    ASSERT_TRUE(Store().RecoverFile("0123abcd", origin).ok());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(ReadFile(origin) == data);
    fs::remove(origin);
  }
}

TEST_F(QuarantineTest, KeyPhaseRestartsAtEachBlock) {
  fs::path origin = dir_ / "zeros";
  WriteFile(origin, std::string(anti_virus::kQuarantineBlockSize + 1, '\0'));
  ASSERT_TRUE(Store().QuarantineFile("z", origin).ok());
  std::string entry = ReadFile(qdir() / "z");
  EXPECT_EQ(entry.back(), anti_virus::kDefaultQuarantineKey[0]);
  EXPECT_EQ(entry[11], anti_virus::kDefaultQuarantineKey[0]);
}

TEST_F(QuarantineTest, BadUuidsTouchNothing) {
  fs::create_directories(dir_ / "quarantine");
  fs::path origin = dir_ / "keep.txt";
  WriteFile(origin, "keep");
  WriteFile(dir_ / "outside", "outside");
  for (std::string uuid : std::vector<std::string>{"", ".", "..", "a/b", "../outside", (dir_ / "outside").string()}) {
    SCOPED_TRACE(uuid);
    EXPECT_FALSE(Store().QuarantineFile(uuid, origin).ok());
    EXPECT_FALSE(Store().RecoverFile(uuid, dir_ / "restored").ok());
    EXPECT_EQ(ReadFile(origin), "keep");
    EXPECT_EQ(ReadFile(dir_ / "outside"), "outside");
    EXPECT_FALSE(fs::exists(dir_ / "restored"));
  }
  EXPECT_TRUE(fs::is_empty(qdir()));
}

TEST_F(QuarantineTest, MissingSourcesCreateNothing) {
  EXPECT_FALSE(Store().QuarantineFile("u1", dir_ / "missing").ok());
  EXPECT_FALSE(fs::exists(qdir() / "u1"));
  WriteFile(dir_ / "present", "mine");
  EXPECT_FALSE(Store().RecoverFile("u2", dir_ / "present").ok());  // no such entry
  EXPECT_EQ(ReadFile(dir_ / "present"), "mine");
}

TEST_F(QuarantineTest, RestoreNeverOverwritesAndLinksAreNotFollowed) {
  WriteFile(dir_ / "f", "virus");
  ASSERT_TRUE(Store().QuarantineFile("u", dir_ / "f").ok());
  WriteFile(dir_ / "f", "new file meanwhile");
  EXPECT_FALSE(Store().RecoverFile("u", dir_ / "f").ok());
  EXPECT_EQ(ReadFile(dir_ / "f"), "new file meanwhile");
  EXPECT_TRUE(fs::exists(qdir() / "u"));
  // A link at the origin is neither quarantined through nor restored through.
  WriteFile(dir_ / "target", "target");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_FALSE(Store().QuarantineFile("v", dir_ / "link").ok());
  EXPECT_TRUE(fs::exists(dir_ / "target"));
  fs::remove(dir_ / "link");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_FALSE(Store().RecoverFile("u", dir_ / "link").ok());
  EXPECT_EQ(ReadFile(dir_ / "target"), "target");
  // Quarantining twice under one uuid replaces the entry.
  WriteFile(dir_ / "g", "second");
  ASSERT_TRUE(Store().QuarantineFile("u", dir_ / "g").ok());
  ASSERT_TRUE(Store().RecoverFile("u", dir_ / "g").ok());
  EXPECT_EQ(ReadFile(dir_ / "g"), "second");
}

TEST_F(QuarantineTest, FailedRemovalIsReportedAndLeavesOneCopy) {
  fs::path origin = dir_ / "stuck";
  WriteFile(origin, "cannot be removed");
  int rc = 0;
  shield_testing::Shell("chattr +a " + dir_.path() + " 2>/dev/null", &rc);  // append-only folder: no unlink
  if (rc != 0) GTEST_SKIP() << "chattr needs root and a file system that supports it";
  auto st = Store().QuarantineFile("s", origin);
  shield_testing::Shell("chattr -a " + dir_.path());
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message.find("remove"), std::string::npos) << st.message;
  EXPECT_EQ(ReadFile(origin), "cannot be removed");
  EXPECT_FALSE(fs::exists(qdir() / "s"));
}

}  // namespace
