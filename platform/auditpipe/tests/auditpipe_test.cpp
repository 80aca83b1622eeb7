#include "qv/auditpipe/auditpipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "qv/paths.h"
#include "qv/testkit/temp_dir.h"

namespace qv::auditpipe {
namespace {

namespace fs = std::filesystem;

class AuditPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = qv::testkit::TempTemplate("qv-auditpipe");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "dev");
    ASSERT_EQ(::mkfifo((root_ / "dev/auditpipe").c_str(), 0600), 0);
    SetSystemRoot(root_.string());
    SetPipePath("");
    FailStep(std::nullopt);
    ClearRecordedSteps();
  }
  void TearDown() override {
    FailStep(std::nullopt);
    SetSystemRoot("");
    fs::remove_all(root_);
  }
  fs::path root_;
};

// The FIFO behaves like the device: once a writer has come and gone, a
// read waits for more instead of reporting end of input.
TEST_F(AuditPipeTest, DefaultPathUnderTheSystemRootNeverEnds) {
  EXPECT_EQ(PipePath(), "/dev/auditpipe");
  auto pipe = OpenPipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().Text();
  int w = ::open((root_ / "dev/auditpipe").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "ab", 2), 2);
  ::close(w);
  char buf[4];
  EXPECT_EQ(::read((*pipe)->fd(), buf, sizeof buf), 2);
  errno = 0;
  EXPECT_EQ(::read((*pipe)->fd(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(AuditPipeTest, StepsStopAtTheFailingOne) {
  auto pipe = OpenPipe();
  ASSERT_TRUE(pipe.ok());
  const int fd = (*pipe)->fd();
  EXPECT_EQ(RefreshAuditCfg(fd, 0x1, 0x33), 0);
  auto steps = RecordedSteps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].mask, (ClassMask{0x1, 0}));
  EXPECT_EQ(steps[2].mask, (ClassMask{0x33, 0}));
  const std::pair<PreselectStep, int> fails[] = {
      {PreselectStep::kMode, 2}, {PreselectStep::kFlags, 5}, {PreselectStep::kNaFlags, 6}};
  for (auto [step, code] : fails) {
    FailStep(step);
    EXPECT_EQ(RefreshAuditCfg(fd, 0x1, 0x1), code);
  }
  FailStep(std::nullopt);
  EXPECT_EQ(RefreshAuditCfg(-1, 0x1, 0x1), 2);  // a closed descriptor fails the first step
  // A process that sets the pipe up again and again keeps only the latest steps.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(RefreshAuditCfg(fd, 0x1, 0x33), 0);
  EXPECT_EQ(RecordedSteps().size(), kKeptSteps);
  EXPECT_EQ(RecordedSteps().back().step, PreselectStep::kNaFlags);
}

TEST_F(AuditPipeTest, MissingPipeNamesThePath) {
  SetPipePath("/dev/none");
  auto pipe = OpenPipe();
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().Text(), "open " + (root_ / "dev/none").string() + ": no such file or directory");
}

}  // namespace
}  // namespace qv::auditpipe
