#include "qv/helper/compress.h"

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

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  testkit::TempDir tmp_{"qv-zip"};
  std::string dir_ = tmp_.path();
};

TEST_F(CompressTest, EntriesAsAnIndependentReaderSeesThem) {
  fs::create_directories(dir_ + "/logs/old");
  std::ofstream(dir_ + "/logs/quorvane.log") << std::string(5000, 'a');
  std::ofstream(dir_ + "/logs/old/quorvane-1.log") << "old";
  std::ofstream(dir_ + "/system.txt") << "facts";
  ASSERT_TRUE(Compress({dir_ + "/system.txt", dir_ + "/logs"}, dir_ + "/out.zip").ok());
  auto r = ExecShell("/usr/bin/python3 -c 'import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                     "    print(i.filename, i.compress_type, len(z.read(i)))' " +
                     ShellQuote(dir_ + "/out.zip"));
  ASSERT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(r.output, "/logs/old/quorvane-1.log 8 3\n/logs/quorvane.log 8 5000\n/system.txt 8 5");
}

TEST_F(CompressTest, ExistingDestinationIsLeftAlone) {
  std::ofstream(dir_ + "/a.txt") << "a";
  std::ofstream(dir_ + "/out.zip") << "precious";
  Error err = Compress({dir_ + "/a.txt"}, dir_ + "/out.zip");
  EXPECT_EQ(err.Text(), "open " + dir_ + "/out.zip: file exists");
  EXPECT_EQ(*ReadFile(dir_ + "/out.zip"), "precious");
}

TEST_F(CompressTest, MissingItemStopsWithItsError) {
  std::ofstream(dir_ + "/a.txt") << "a";
  Error err = Compress({dir_ + "/a.txt", dir_ + "/missing"}, dir_ + "/out.zip");
  EXPECT_EQ(err.Text(), "stat " + dir_ + "/missing: no such file or directory");
  auto r = ExecShell("/usr/bin/python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())' " +
                     ShellQuote(dir_ + "/out.zip"));
  EXPECT_EQ(r.output, "['/a.txt']");  // what was written so far
}

}  // namespace
}  // namespace qv::helper
