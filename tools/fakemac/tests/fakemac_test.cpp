#include "qv/fakemac/fakemac.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "qv/paths.h"
#include "qv/process/process.h"
#include "qv/thread.h"

namespace qv::fakemac {
namespace {

struct Output {
  std::string out;
  int rc = -1;
};

// Runs a shell line (stderr folded into stdout when asked).
Output Sh(const std::string& line) {
  Output o;
  process::Command sh;
  sh.program = "/bin/sh";
  sh.args = {"-c", line};
  sh.err = process::Output::kInherit;
  auto run = process::Run(sh);
  if (!run.ok()) return o;
  o.out = std::move(run->out);
  o.rc = WIFEXITED(run->status) ? WEXITSTATUS(run->status) : -1;
  return o;
}

class FakeMacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = FakeTools::Install();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    fake_ = std::move(*r);
  }
  std::unique_ptr<FakeTools> fake_;
};

TEST_F(FakeMacTest, InstallsUnderToolRootOnly) {
  EXPECT_EQ(ToolRoot(), fake_->Root());
  for (const char* t : {"/bin/launchctl", "/usr/bin/sw_vers", "/usr/sbin/system_profiler", "/usr/bin/stat",
                        "/usr/bin/sudo", "/usr/bin/su", "/usr/sbin/scutil", "/usr/sbin/networksetup", "/sbin/route",
                        "/sbin/ifconfig", "/usr/sbin/ioreg", "/usr/sbin/sysctl"}) {
    EXPECT_EQ(::access(ToolPath(t).c_str(), X_OK), 0) << t;
  }
}

TEST_F(FakeMacTest, CannedMacOutputs) {
  auto v = Sh(ToolPath("/usr/bin/sw_vers"));
  EXPECT_EQ(v.out, "ProductName:\tmacOS\nProductVersion:\t12.6.1\nBuildVersion:\t21G217\n");
  EXPECT_EQ(Sh(ToolPath("/usr/bin/sw_vers") + " -productVersion").out, "12.6.1\n");
  auto uuid = Sh(ToolPath("/usr/sbin/system_profiler") + " SPHardwareDataType | awk '/UUID/ { print $3; }'");
  EXPECT_EQ(uuid.out, "5E3A8C1B-7D2F-5B4E-9A6C-3F1D2E4B6A8C\n");
  EXPECT_EQ(Sh(ToolPath("/usr/bin/stat") + " -f \"%Su\" /dev/console").out, "alice\n");
  // No fixture: silent success.
  auto l = Sh(ToolPath("/bin/launchctl") + " load /x.plist");
  EXPECT_EQ(l.out, "");
  EXPECT_EQ(l.rc, 0);
}

TEST_F(FakeMacTest, RecordsEveryArgumentExactly) {
  const std::string odd = "a\tb\\c\nd e";
  std::string q = "'" + odd + "'";
  Sh(ToolPath("/bin/launchctl") + " load " + q + " ''");
  Sh(ToolPath("/usr/sbin/scutil") + " --get ComputerName </dev/null");
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "launchctl");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"load", odd, ""}));
  EXPECT_EQ(calls[1].tool, "scutil");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--get", "ComputerName"}));
  fake_->ClearCalls();
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(FakeMacTest, MostSpecificFixtureWins) {
  ASSERT_TRUE(fake_->SetFixture("launchctl", "generic\n").ok());
  ASSERT_TRUE(fake_->SetFixture("launchctl.load", "", "Load failed: 5: Input/output error\n", 3).ok());
  auto generic = Sh(ToolPath("/bin/launchctl") + " list 2>&1");
  EXPECT_EQ(generic.out, "generic\n");
  EXPECT_EQ(generic.rc, 0);
  auto load = Sh(ToolPath("/bin/launchctl") + " load /Library/LaunchDaemons/x.plist 2>&1");
  EXPECT_EQ(load.out, "Load failed: 5: Input/output error\n");
  EXPECT_EQ(load.rc, 3);
}

TEST_F(FakeMacTest, KeepsStdinOfScriptTools) {
  Sh("printf 'open\\nshow State:/Network/Global/IPv4\\nquit\\n' | " + ToolPath("/usr/sbin/scutil"));
  Sh(ToolPath("/usr/bin/sw_vers") + " </dev/null");
  EXPECT_EQ(fake_->Stdin(0), "open\nshow State:/Network/Global/IPv4\nquit\n");
  EXPECT_EQ(fake_->Stdin(1), "");
}

TEST_F(FakeMacTest, ConcurrentCallsKeepWholeLines) {
  std::vector<Thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back("fake-caller", [i] {
      for (int j = 0; j < 5; ++j) Sh(ToolPath("/sbin/route") + " -n add " + std::to_string(i * 10 + j));
    });
  }
  ts.clear();
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 20u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.tool, "route");
    EXPECT_EQ(c.args.size(), 3u);
  }
}

TEST_F(FakeMacTest, SudoPassThroughRunsTheCommand) {
  ASSERT_TRUE(fake_->PassThrough("sudo").ok());
  ASSERT_TRUE(fake_->PassThrough("su").ok());
  EXPECT_EQ(Sh(ToolPath("/usr/bin/sudo") + " -u alice /bin/echo hi").out, "hi\n");
  EXPECT_EQ(Sh(ToolPath("/usr/bin/su") + " - alice -c 'echo $((1+2))'").out, "3\n");
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-u", "alice", "/bin/echo", "hi"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-", "alice", "-c", "echo $((1+2))"}));
}

TEST(ParseCallLineTest, Unescapes) {
  auto c = ParseCallLine("route\t-n\ta\\tb\\\\\\n");
  EXPECT_EQ(c.tool, "route");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-n", "a\tb\\\n"}));
  EXPECT_TRUE(ParseCallLine("sw_vers").args.empty());
}

}  // namespace
}  // namespace qv::fakemac
