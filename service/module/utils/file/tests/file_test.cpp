/*
 * Checks how PathExists tells a missing path from one it cannot examine, and where the hosts file
 * lies under another system root. The path tests work on real files in a new folder under /tmp,
 * removed after each test. The permission test needs an account that file modes apply to, so as
 * root it moves the check into a child process.
 */
#include "qv/utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The mode is restored first, since an ordinary user could not empty a folder of mode 0. In
  // tests without "locked" the chmod fails and changes nothing.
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
  // The link itself exists but its target does not. The table expects false, so links are
  // followed.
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

// Runs the check as an unprivileged account, in a child when we are root.
TEST_F(TempDir, UnsearchableParentGivesError) {
  fs::create_directory(dir_ / "locked");
  std::ofstream(dir_ / "locked" / "f") << "x";
  ::chmod((dir_ / "locked").c_str(), 0);
  const std::string path = dir_ / "locked" / "f";
  auto check = [&] {
    auto r = file::PathExists(path);
    // rfind with position 0 matches only at the start, so the text must begin with the call and
    // the full path.
    return !r.ok() && r.error().Code() == EACCES && r.error().Text().rfind("stat " + path + ": ", 0) == 0;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Root passes permission checks, and giving up root cannot be undone, so only a child does it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports by exit status: 0 passed, 1 wrong result, 2 could not change account. It
  // leaves through _exit so that it does not run the rest of the test program.
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HostsFileTest, ResolvedUnderSystemRoot) {
  EXPECT_STREQ(hostsfile::kHostsPath, "/etc/hosts");
  SetSystemRoot("/tmp/sandbox");
  EXPECT_EQ(hostsfile::HostsPath(), "/tmp/sandbox/etc/hosts");
  SetSystemRoot("");
}

}  // namespace
}  // namespace qv
