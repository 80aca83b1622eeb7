#include "qs_base/bfs_directory_traversal.h"

#include <gtest/gtest.h>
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
        [&](std::string p) {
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

TEST_F(WalkTest, RootKinds) {
  EXPECT_TRUE(Walk(dir_ / "root/a", 0).empty());
  EXPECT_TRUE(Walk(dir_ / "missing", 0).empty());
  fs::create_directory_symlink(dir_ / "root/d1", dir_ / "via-link");
  std::vector<std::string> seen;
  qs_base::BfsDirectoryTraversal((dir_ / "via-link").string(), [&](std::string p) { return seen.push_back(p), true; },
                                 1);
  EXPECT_EQ(seen, std::vector<std::string>{(dir_ / "via-link/b").string()});
}

TEST_F(WalkTest, VisitorEndsTheWalk) {
  int calls = 0;
  qs_base::BfsDirectoryTraversal((dir_ / "root").string(), [&](std::string) { return ++calls, false; }, 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(WalkTest, UnreadableFolderIsSkipped) {
  if (::geteuid() == 0) {
    // Root reads every folder: take the folder away between queueing and listing instead.
    int calls = 0;
    qs_base::BfsDirectoryTraversal(
        (dir_ / "root").string(),
        [&](std::string) {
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
