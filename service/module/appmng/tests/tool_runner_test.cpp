// The install tool runner: output limits, the run's end and the errors the
// install paths log and report.
#include "qv/appmng/tool_runner.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "qv/testkit/temp_dir.h"

namespace qv::appmng {
namespace {

// A figure of /proc/self/status: kB for "VmHWM", a count for "Threads".
long Status(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

TEST(ToolRunner, OutputPastTheLimitEndsTheRun) {
  const std::string limitError = "/bin/sh: output larger than 65536 bytes (the command's output limit)";
  struct Case {
    const char* name;
    std::string script;
    size_t limit;
    std::string error;  // "<nil>": the run succeeds
    size_t out;         // bytes of standard output kept
  } cases[] = {
      {"exactly the limit", "head -c 65536 /dev/zero", 65536, "<nil>", 65536},
      {"one byte past it", "head -c 65537 /dev/zero", 65536, limitError, 0},
      {"past it on standard error", "head -c 65537 /dev/zero >&2", 65536, limitError, 0},
      {"the default limit", "head -c 4194305 /dev/zero", process::kDefaultMaxOutput,
       "/bin/sh: output larger than 4194304 bytes (the command's output limit)", 0},
      {"no limit", "head -c 65537 /dev/zero", 0, "<nil>", 65537},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = RunTool(Context::Background(), "/bin/sh", {"-c", c.script}, std::chrono::milliseconds(0), c.limit);
    EXPECT_EQ(run.error.Text(), c.error);
    EXPECT_EQ(run.out.size(), c.out);
    EXPECT_FALSE(run.timedOut);
  }
}

// A tool that floods is stopped at the limit: it is killed and reaped, the
// caller's memory does not follow what it wrote, and no thread is left.
TEST(ToolRunner, AFloodingToolIsStoppedAndReaped) {
  testkit::TempDir dir("qv-tool-runner");
  const std::string pidFile = dir.File("pid");
  const long threads = Status("Threads");
  const long peakBefore = Status("VmHWM");
  ToolRun run = RunTool(Context::Background(), "/bin/sh",
                        {"-c", "echo $$ > " + pidFile + "; head -c 268435456 /dev/zero"},
                        std::chrono::milliseconds(0), 65536);
  EXPECT_EQ(run.error.Text(), "/bin/sh: output larger than 65536 bytes (the command's output limit)");
  EXPECT_TRUE(run.out.empty());
  EXPECT_LT(Status("VmHWM") - peakBefore, 64 * 1024) << "kB";
  EXPECT_EQ(Status("Threads"), threads);
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ToolRunner, EndsAndFailuresKeepTheirWords) {
  Context cancelled = Context::Background().Child();
  cancelled.Cancel();
  struct Case {
    const char* name;
    Context ctx;
    std::string script;
    std::chrono::milliseconds limit;
    std::string error, out;
    bool timedOut;
  } cases[] = {
      {"exit status with its output", Context::Background(), "echo kept; exit 3", std::chrono::milliseconds(0),
       "exit status 3", "kept\n", false},
      {"cancelled", cancelled, "sleep 30", std::chrono::milliseconds(0), "context canceled", "", false},
      {"time limit", Context::Background(), "exec sleep 30", std::chrono::milliseconds(50),
       "context deadline exceeded", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = RunTool(c.ctx, "/bin/sh", {"-c", c.script}, c.limit);
    EXPECT_EQ(run.error.Text(), c.error);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.timedOut, c.timedOut);
  }
}

}  // namespace
}  // namespace qv::appmng
