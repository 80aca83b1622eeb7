#include "qv/helper/compress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qv/helper/exec.h"
#include "qv/helper/file.h"
#include "qv/testkit/temp_dir.h"

namespace qv::helper {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;  // nobody: an account that is not the test's

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the account reaches what is its own below
  }
  void Write(const std::string& path, const std::string& text, uid_t owner, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void Folder(const std::string& path, uid_t owner, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // "<name> <size>" of each entry as an independent reader sees them.
  std::string Listing() {
    auto r = ExecShell("/usr/bin/python3 -c 'import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "print(\" \".join(\"%s:%d:%d\" % (i.filename, i.compress_type, len(z.read(i))) "
                       "for i in sorted(z.infolist(), key=lambda i: i.filename)))' " +
                       ShellQuote(dir_ + "/out.zip"));
    EXPECT_TRUE(r.ok()) << r.error.Text();
    return r.output;
  }
  testkit::TempDir tmp_{"qv-zip"};
  std::string dir_ = tmp_.path();
};

TEST_F(CompressTest, FoldersAndFilesAsAnIndependentReaderSeesThem) {
  fs::create_directories(dir_ + "/logs/old");
  std::ofstream(dir_ + "/logs/quorvane.log") << std::string(5000, 'a');
  std::ofstream(dir_ + "/logs/old/quorvane-1.log") << "old";
  std::ofstream(dir_ + "/logs/empty.log");
  std::ofstream(dir_ + "/system.txt") << "facts";
  auto r = Compress({{dir_ + "/system.txt"}, {dir_ + "/logs"}, {dir_ + "/missing"}}, dir_ + "/out.zip");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Listing(), "/logs/empty.log:8:0 /logs/old/quorvane-1.log:8:3 /logs/quorvane.log:8:5000 /system.txt:8:5");
  EXPECT_EQ(r->entries, 4u);
  EXPECT_EQ(r->bytes, 5008u);
  ASSERT_EQ(r->skipped.size(), 1u);  // the missing item is left out, the rest goes in
  EXPECT_EQ(r->skipped[0], dir_ + "/missing: open " + dir_ + "/missing: no such file or directory");
}

TEST_F(CompressTest, ExistingDestinationIsLeftAlone) {
  std::ofstream(dir_ + "/a.txt") << "a";
  std::ofstream(dir_ + "/out.zip") << "precious";
  auto r = Compress({{dir_ + "/a.txt"}}, dir_ + "/out.zip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + dir_ + "/out.zip: file exists");
  EXPECT_EQ(*ReadFile(dir_ + "/out.zip"), "precious");
}

// A user's folder holding links into root's files, a FIFO, a device and
// root's own files: only what the account itself may read goes in, and
// nothing blocks or reads without end.
TEST_F(CompressTest, AnAccountsFolderGivesOnlyWhatTheAccountMayRead) {
  const std::string user = dir_ + "/user", secret = dir_ + "/secret";
  Folder(secret, 0, 0700);
  Write(secret + "/only-root.txt", "root secret", 0, 0600);
  Write(secret + "/open.txt", "behind a closed folder", 0, 0644);
  Folder(user, kUser, 0755);
  Write(user + "/a.log", "a", kUser, 0644);
  Folder(user + "/sub", kUser, 0755);
  Write(user + "/sub/b.log", "bb", kUser, 0600);
  Write(user + "/not-mine.txt", "root's", 0, 0600);
  Folder(user + "/closed", 0, 0700);
  Write(user + "/closed/inside.txt", "in a closed folder", 0, 0644);
  fs::create_symlink(secret + "/only-root.txt", user + "/root-file");
  fs::create_symlink(secret, user + "/root-folder");
  fs::create_symlink("/dev/zero", user + "/zero");
  ASSERT_EQ(::mkfifo((user + "/fifo").c_str(), 0666), 0);
  fs::create_symlink(user, dir_ + "/link-to-user");

  auto r = Compress({{user, kUser},
                     {secret + "/open.txt", kUser},
                     {user + "/fifo", kUser},
                     {"/dev/zero", kUser},
                     {dir_ + "/link-to-user/a.log", kUser},  // a link on the way, even to the account's own
                     {user + "/root-file", std::nullopt}},
                    dir_ + "/out.zip");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Listing(), "/user/a.log:8:1 /user/sub/b.log:8:2");
  std::string skipped;
  for (const std::string& s : r->skipped) skipped += s.substr(0, s.find(':')) + "\n";
  EXPECT_EQ(skipped, user + "/closed\n" + user + "/fifo\n" + user + "/not-mine.txt\n" + user + "/root-file\n" +
                         user + "/root-folder\n" + user + "/zero\n" + secret + "/open.txt\n" + user + "/fifo\n" +
                         "/dev/zero\n" + dir_ + "/link-to-user/a.log\n" + user + "/root-file\n");
  // The same folder's files as the service: its own rights reach root's file.
  auto own = Compress({{secret + "/only-root.txt"}}, dir_ + "/own.zip");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->entries, 1u);
}

TEST_F(CompressTest, LimitsLeaveOutWhatPassesThem) {
  fs::create_directories(dir_ + "/logs/sub");
  std::ofstream(dir_ + "/logs/a.log") << "a";
  std::ofstream(dir_ + "/logs/b.log") << "bbb";
  std::ofstream(dir_ + "/logs/sub/c.log") << "cc";
  std::ofstream(dir_ + "/logs/z.log");
  struct Case {
    CompressLimits limits;
    std::string listing;
  } cases[] = {
      {{}, "/logs/a.log:8:1 /logs/b.log:8:3 /logs/sub/c.log:8:2 /logs/z.log:8:0"},
      {{2, 1000, 16}, "/logs/a.log:8:1 /logs/b.log:8:3"},
      {{10, 3, 16}, "/logs/a.log:8:1 /logs/sub/c.log:8:2 /logs/z.log:8:0"},  // what still fits goes in
      {{10, 1000, 0}, "/logs/a.log:8:1 /logs/b.log:8:3 /logs/z.log:8:0"},
      {{10, 1000, 16, 3}, ""},  // a folder longer than a listing takes
  };
  for (const Case& c : cases) {
    fs::remove(dir_ + "/out.zip");
    auto r = Compress({{dir_ + "/logs"}}, dir_ + "/out.zip", c.limits);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(Listing(), c.listing) << c.limits.max_entries << " " << c.limits.max_bytes;
  }
}

TEST_F(CompressTest, ManyFilesAndNoFileAtAll) {
  // More files than wait at once for the archive's write.
  fs::create_directories(dir_ + "/many");
  std::string want;
  for (int i = 100; i < 250; ++i) std::ofstream(dir_ + "/many/" + std::to_string(i)) << std::string(i, 'x');
  for (int i = 100; i < 250; ++i) want += (want.empty() ? "" : " ") + ("/many/" + std::to_string(i)) + ":8:" + std::to_string(i);
  auto r = Compress({{dir_ + "/many"}}, dir_ + "/out.zip");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Listing(), want);
  // Nothing readable: still an archive, an empty one.
  fs::remove(dir_ + "/out.zip");
  r = Compress({{dir_ + "/missing"}}, dir_ + "/out.zip");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Listing(), "");
}

}  // namespace
}  // namespace qv::helper
