#include "qv/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv {
int WalkNoLinks(const std::string& path, int flags);

namespace {

namespace fs = std::filesystem;

class SafeOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    d_ = dir_;
    fs::create_directory(d_ + "/sub");
    std::ofstream(d_ + "/sub/file") << "content";
    fs::create_symlink(d_ + "/sub", d_ + "/linked-sub");
    fs::create_symlink(d_ + "/sub/file", d_ + "/sub/linked-file");
    fs::create_symlink("/dev/zero", d_ + "/sub/zero");
    ASSERT_EQ(::mkfifo((d_ + "/sub/fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(d_); }

  std::string dir_ = (fs::temp_directory_path() / "safe-open-XXXXXX").string();
  std::string d_;
};

TEST_F(SafeOpenTest, RefusesLinksFifosAndDevicesWithoutBlocking) {
  struct Case {
    std::string path;
    PathLinks links;
    int code;  // 0: opens
  } cases[] = {
      {"/sub/file", PathLinks::kNone, 0},
      {"/sub/file", PathLinks::kFolders, 0},
      {"/linked-sub/file", PathLinks::kNone, ELOOP},
      {"/linked-sub/file", PathLinks::kFolders, 0},
      {"/sub/linked-file", PathLinks::kNone, ELOOP},
      {"/sub/linked-file", PathLinks::kFolders, ELOOP},
      {"/sub/zero", PathLinks::kFolders, ELOOP},
      {"/sub/fifo", PathLinks::kNone, EINVAL},
      {"/sub", PathLinks::kNone, EINVAL},
      {"/missing", PathLinks::kNone, ENOENT},
  };
  for (const Case& c : cases) {
    struct stat st {};
    auto fd = OpenRegularFile(d_ + c.path, c.links, &st);
    EXPECT_EQ(fd.ok() ? 0 : fd.error().Code(), c.code) << c.path << ": " << fd.error().Text();
    if (fd.ok()) {
      EXPECT_TRUE(SameFile(fd->Get(), st.st_dev, st.st_ino));
      auto text = ReadAllFd(fd->Get(), 100, c.path);
      ASSERT_TRUE(text.ok()) << text.error().Text();
      EXPECT_EQ(*text, "content");
    }
  }
  auto dev = OpenRegularFile("/dev/null", PathLinks::kFolders);
  EXPECT_EQ(dev.error().Code(), EINVAL);
}

TEST_F(SafeOpenTest, TheWalkRefusesALinkAnywhereOnThePath) {
  for (const char* path : {"/linked-sub/file", "/sub/linked-file"}) {
    errno = 0;
    EXPECT_LT(WalkNoLinks(d_ + path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC), 0) << path;
    EXPECT_EQ(errno, ELOOP) << path;
  }
  int fd = WalkNoLinks(d_ + "/sub/file", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  UniqueFd owned(fd);
  EXPECT_EQ(*ReadAllFd(fd, 100, "file"), "content");
}

TEST_F(SafeOpenTest, AFolderIsWalkedByDescriptorAndBounded) {
  auto root = OpenFolder(d_);
  ASSERT_TRUE(root.ok()) << root.error().Text();
  EXPECT_FALSE(OpenFolderAt(root->Get(), "linked-sub").ok());
  EXPECT_FALSE(OpenFolderAt(root->Get(), "..").ok());
  auto sub = OpenFolderAt(root->Get(), "sub");
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  auto entries = ListFolder(sub->Get(), 10);
  ASSERT_TRUE(entries.ok()) << entries.error().Text();
  EXPECT_EQ(entries->size(), 4u);
  EXPECT_EQ(ListFolder(sub->Get(), 3).error().Code(), E2BIG);
  EXPECT_TRUE(OpenRegularFileAt(sub->Get(), "file").ok());
  EXPECT_EQ(OpenRegularFileAt(sub->Get(), "fifo").error().Code(), EINVAL);
  EXPECT_EQ(OpenRegularFileAt(sub->Get(), "linked-file").error().Code(), ELOOP);
  auto file = OpenRegularFileAt(sub->Get(), "file");
  EXPECT_EQ(ReadAllFd(file->Get(), 3, "file").error().Code(), EFBIG);
}

}  // namespace
}  // namespace qv
