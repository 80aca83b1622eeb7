#include "qv/helper/path_exists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qv/testkit/temp_dir.h"

namespace qv::helper {
namespace {

namespace fs = std::filesystem;

class PathExistsTest : public ::testing::Test {
 protected:
  // The locked folder opens again, so that the temporary folder can go.
  void TearDown() override { ::chmod((dir_ / "locked").c_str(), 0755); }
  testkit::TempDir tmp_{"qv-file"};
  fs::path dir_ = tmp_.path();
};

TEST_F(PathExistsTest, Table) {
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
    auto r = PathExists(dir_ / c.name);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // A file where a folder is expected is not "missing": that error comes back.
  auto r = PathExists(dir_ / "file" / "below");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), ENOTDIR);
}

// Runs the check as an unprivileged account, in a child when we are root.
TEST_F(PathExistsTest, UnsearchableParentGivesError) {
  fs::create_directory(dir_ / "locked");
  std::ofstream(dir_ / "locked" / "f") << "x";
  ::chmod((dir_ / "locked").c_str(), 0);
  const std::string path = dir_ / "locked" / "f";
  auto check = [&] {
    auto r = PathExists(path);
    return !r.ok() && r.error().Code() == EACCES && r.error().Text().rfind("stat " + path + ": ", 0) == 0;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv::helper
