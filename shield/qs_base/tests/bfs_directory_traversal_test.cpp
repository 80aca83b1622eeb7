#include "qs_base/bfs_directory_traversal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
using shield_testing::TempDir;

// root/a, root/d1/b, root/d1/d2/c, root/d1/d2/d3/e, plus links that must be ignored.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "root/d1/d2/d3");
    for (const char* f : {"root/a", "root/d1/b", "root/d1/d2/c", "root/d1/d2/d3/e"}) {
      shield_testing::WriteFile(dir_ / f, f);
    }
    fs::create_directory_symlink(dir_ / "root", dir_ / "root/d1/loop");  // a cycle
    fs::create_symlink(dir_ / "root/a", dir_ / "root/link-to-a");
    ::mkfifo((dir_ / "root/fifo").c_str(), 0600);
  }
  std::vector<std::string> Walk(const fs::path& root, int32_t depth) {
    std::vector<std::string> seen;
    qs_base::BfsDirectoryTraversal(
        root.string(),
        [&](const std::string& p, int fd) {
          EXPECT_GE(fd, 0);
          seen.push_back(fs::path(p).lexically_relative(dir_ / "root").string());
          return true;
        },
        depth);
    return seen;
  }
  TempDir dir_;
};

TEST_F(WalkTest, DepthLimitsLevelByLevel) {
  struct Case {
    int32_t depth;
    std::vector<std::string> files;
  } cases[] = {
      {0, {"a", "d1/b", "d1/d2/c", "d1/d2/d3/e"}},
      {1, {"a"}},
      {2, {"a", "d1/b"}},
      {3, {"a", "d1/b", "d1/d2/c"}},
      {-1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(dir_ / "root", c.depth), c.files) << "depth " << c.depth;
}

// A root that is a link, or reached through one, may lead anywhere: the walk
// stays inside the tree it was named.
TEST_F(WalkTest, RootKinds) {
  fs::create_directory_symlink(dir_ / "root/d1", dir_ / "via-link");
  fs::create_directory_symlink(dir_ / "root", dir_ / "parent-link");
  for (const char* root : {"root/a", "missing", "via-link", "parent-link/d1", "root/fifo"}) {
    EXPECT_TRUE(Walk(dir_ / root, 0).empty()) << root;
  }
  EXPECT_EQ(Walk(dir_ / "root/d1/", 1), std::vector<std::string>{"d1/b"});
}

TEST_F(WalkTest, VisitorEndsTheWalk) {
  int calls = 0;
  qs_base::BfsDirectoryTraversal((dir_ / "root").string(), [&](const std::string&, int) { return ++calls, false; }, 0);
  EXPECT_EQ(calls, 1);
}

// Entries swapped after the folder was listed: a file for a FIFO (which a
// blocking open would wait on for ever), a queued folder for a link to a tree
// outside. Neither is opened for reading nor entered.
TEST_F(WalkTest, EntriesSwappedAfterListingAreNotFollowed) {
  TempDir outside;
  shield_testing::WriteFile(outside / "secret", "root only");
  for (int i = 0; i < 50; ++i) shield_testing::WriteFile(dir_ / ("root/f" + std::to_string(i)), "x");
  std::vector<std::string> seen;
  bool swapped = false;
  qs_base::BfsDirectoryTraversal(
      (dir_ / "root").string(),
      [&](const std::string& p, int fd) {
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
        seen.push_back(fs::path(p).lexically_relative(dir_ / "root").string());
        if (!swapped) {
          swapped = true;
          for (const auto& e : fs::directory_iterator(dir_ / "root")) {
            if (!e.is_regular_file() || e.path().string() == p) continue;
            fs::path tmp = e.path().string() + ".fifo";
            EXPECT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
            fs::rename(tmp, e.path());
          }
          fs::rename(dir_ / "root/d1", dir_ / "d1-moved");
          fs::create_directory_symlink(outside.path(), dir_ / "root/d1");
        }
        return true;
      },
      0);
  EXPECT_EQ(seen.size(), 1u) << (seen.size() > 1 ? seen[1] : "");
}

TEST_F(WalkTest, UnreadableFolderIsSkipped) {
  if (::geteuid() == 0) {
    // Root reads every folder: take the folder away between queueing and listing instead.
    int calls = 0;
    qs_base::BfsDirectoryTraversal(
        (dir_ / "root").string(),
        [&](const std::string&, int) {
          if (++calls == 1) fs::remove_all(dir_ / "root/d1/d2");
          return true;
        },
        0);
    EXPECT_EQ(calls, 2);  // a, d1/b
    return;
  }
  fs::permissions(dir_ / "root/d1", fs::perms::none);
  EXPECT_EQ(Walk(dir_ / "root", 0), std::vector<std::string>{"a"});
  fs::permissions(dir_ / "root/d1", fs::perms::owner_all);
}

}  // namespace
