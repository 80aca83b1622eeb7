#include "qv/utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qv/paths.h"
#include "qv/utils/hostsfile.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::chmod((dir_ / "locked").c_str(), 0755);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(TempDir, PathExistsTable) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    const char* name;
    bool want;
  };
  for (auto c : {Case{"file", true}, Case{"dir", true}, Case{"link", true}, Case{"dangling", false},
                 Case{"missing", false}, Case{"missing/below", false}}) {
    auto r = file::PathExists(dir_ / c.name);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // A file where a folder is expected is not "missing": that error comes back.
  auto r = file::PathExists(dir_ / "file" / "below");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), ENOTDIR);
}

TEST_F(TempDir, UnsearchableParentGivesError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches any folder";
  fs::create_directory(dir_ / "locked");
  std::ofstream(dir_ / "locked" / "f") << "x";
  ::chmod((dir_ / "locked").c_str(), 0);
  auto r = file::PathExists(dir_ / "locked" / "f");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), EACCES);
  EXPECT_EQ(r.error().Text().rfind("stat " + (dir_ / "locked" / "f").string() + ": ", 0), 0u);
}

TEST(HostsFileTest, ResolvedUnderSystemRoot) {
  EXPECT_STREQ(hostsfile::kHostsPath, "/etc/hosts");
  SetSystemRoot("/tmp/sandbox");
  EXPECT_EQ(hostsfile::HostsPath(), "/tmp/sandbox/etc/hosts");
  SetSystemRoot("");
}

}  // namespace
}  // namespace qv
