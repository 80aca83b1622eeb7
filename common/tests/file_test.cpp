/*
 * Exercises the atomic file write against real files in a fresh folder per test. Each test checks
 * the content, the mode and, where it matters, the number of entries left in the folder, which
 * exposes a temporary file that was not removed.
 */
#include "qv/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qv {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X's in place, so dir_ starts as a template and becomes the real path.
  void SetUp() override { ASSERT_NE(::mkdtemp(dir_.data()), nullptr); }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Taken with lstat, so a symlink shows as a link and not as its target.
    return st.st_mode;
  }
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  std::string dir_ = fs::temp_directory_path().string() + "/qv-file-XXXXXX";
};

TEST_F(WriteFileAtomicTest, NewAndReplacedFilesGetTheModeWhateverTheUmask) {
  // A umask of 077 would turn 0644 into 0600, while old files start as 0666; a mode that is masked
  // or inherited therefore shows up.
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    mode_t umask, mode;
  } cases[] = {
      {"new, strict umask", nullptr, 077, 0644},
      {"new, private", nullptr, 022, 0600},
      {"longer file, looser mode", "an older and much longer text than the new one", 0, 0600},
      {"shorter file", "x", 022, 0644},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/file";
    fs::remove(path);
    if (c.before) {
      // The unnamed stream closes at the end of this statement, so the old content is on file
      // before the write under test.
      std::ofstream(path) << c.before;
      ::chmod(path.c_str(), 0666);
    }
    // The umask belongs to the process, so it is put back before any assertion can leave the test.
    mode_t old = ::umask(c.umask);
    Error err = WriteFileAtomic(path, "new content\n", c.mode);
    ::umask(old);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.Text();
    EXPECT_EQ(Read(path), "new content\n") << c.name;
    EXPECT_EQ(Mode(path) & 07777, c.mode) << c.name;
    EXPECT_EQ(Entries(), 1u) << c.name << ": nothing is left beside it";
  }
}

TEST_F(WriteFileAtomicTest, SymlinkIsReplacedAndItsTargetLeftAlone) {
  std::string victim = dir_ + "/victim", path = dir_ + "/file";
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0600);
  fs::create_symlink(victim, path);
  ASSERT_TRUE(WriteFileAtomic(path, "mine", 0644, SyncFolder::kNo).ok());
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_EQ(Mode(victim) & 07777, 0600u);
  // Writing through the link would have left a link here and changed the victim.
  EXPECT_TRUE(S_ISREG(Mode(path)));
  EXPECT_EQ(Read(path), "mine");
}

TEST_F(WriteFileAtomicTest, FailuresAreSaidAndLeaveNothingBehind) {
  Error missing = WriteFileAtomic(dir_ + "/no/such/file", "x", 0644);
  EXPECT_EQ(missing.Code(), ENOENT);
  // rfind with position 0 is a prefix test; the rest of the temporary name varies.
  EXPECT_EQ(missing.Text().rfind("open " + dir_ + "/no/such/.file.tmp-", 0), 0u) << missing.Text();
  // A folder at the path stays as it is.
  fs::create_directory(dir_ + "/file");
  Error folder = WriteFileAtomic(dir_ + "/file", "x", 0644);
  // The temporary file can be created, but renaming a file onto a folder fails.
  EXPECT_EQ(folder.Code(), EISDIR) << folder.Text();
  EXPECT_EQ(folder.Text().rfind("rename ", 0), 0u) << folder.Text();
  EXPECT_TRUE(fs::is_directory(dir_ + "/file"));
  // The one entry is the folder itself, so the temporary file is gone.
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
}  // namespace qv
