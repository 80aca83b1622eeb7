#include "qv/helper/exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv/helper/base.h"
#include "qv/testkit/temp_dir.h"
#include "qv/paths.h"

namespace qv::helper {
namespace {

namespace fs = std::filesystem;

// A tool root with recording fake macOS tools: each appends its arguments
// (one line, separated by "|") to calls.log and prints canned output.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    SetToolRoot(root_);
  }
  void TearDown() override { SetToolRoot(""); }
  void AddTool(const std::string& macos_path, const std::string& output, int status = 0) {
    fs::path p = root_ + macos_path;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n"
                     << "(IFS='|'; echo \"$(basename \"$0\")|$*\") >> '" << root_ << "/calls.log'\n"
                     << "printf '%s' '" << output << "'\n"
                     << "echo 'noise on stderr' >&2\n"
                     << "exit " << status << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Calls() const {
    std::ifstream in(root_ + "/calls.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testkit::TempDir tmp_{"qv-exec"};
  std::string root_ = tmp_.path();
};

TEST_F(FakeTools, MacToolRunsFromToolRoot) {
  AddTool("/usr/bin/stat", "alice\n");
  CmdResult r = ExecCmd("/usr/bin/stat", {"-f", "%Su", "/dev/console"});
  EXPECT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(r.output, "alice");
  EXPECT_EQ(Calls(), "stat|-f|%Su|/dev/console\n");
}

TEST_F(FakeTools, MissingMacToolNeverFallsBackToDebianTool) {
  CmdResult r = ExecCmd("/usr/bin/stat", {"-f", "%Su", "/dev/console"});
  EXPECT_EQ(r.error.Text(), "fork/exec " + root_ + "/usr/bin/stat: no such file or directory");
  EXPECT_EQ(r.output, "");
}

TEST_F(FakeTools, ShellLineWithToolCommand) {
  AddTool("/usr/sbin/system_profiler", "  Hardware UUID: 1234-ABCD\n");
  CmdResult r = ExecShell(ToolCommand("/usr/sbin/system_profiler") + " SPHardwareDataType | awk '/UUID/ { print $3; }'");
  EXPECT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(r.output, "1234-ABCD");
  EXPECT_EQ(Calls(), "system_profiler|SPHardwareDataType\n");
}

TEST_F(FakeTools, BareToolNameInShellLinePrefersToolRoot) {
  AddTool("/usr/sbin/networksetup", "Wi-Fi\n");
  AddTool("/usr/bin/stat", "console-owner\n");
  CmdResult r = ExecShell("networksetup -listallnetworkservices | head -1; stat -f %Su /dev/console");
  EXPECT_EQ(r.output, "Wi-Fi\nconsole-owner");
  EXPECT_EQ(Calls(), "networksetup|-listallnetworkservices\nstat|-f|%Su|/dev/console\n");
}

TEST_F(FakeTools, AsAnotherUser) {
  AddTool("/usr/bin/sudo", "sudo out");
  AddTool("/usr/bin/su", "su out\n");
  CmdResult a = ExecCmdWithUser("alice", "/usr/bin/open", {"-a", "Client"});
  EXPECT_EQ(a.output, "sudo out");
  CmdResult b = ExecShellWithUser("bob", "echo $HOME; id");
  EXPECT_EQ(b.output, "su out");
  EXPECT_EQ(Calls(), "sudo|-u|alice|" + root_ + "/usr/bin/open|-a|Client\nsu|-|bob|-c|echo $HOME; id\n");
}

TEST_F(FakeTools, UserNameThatLooksLikeAnOptionIsRefused) {
  AddTool("/usr/bin/sudo", "");
  AddTool("/usr/bin/su", "");
  for (const char* user : {"", "-c", "--login"}) {
    EXPECT_FALSE(ExecShellWithUser(user, "id").ok()) << user;
    EXPECT_FALSE(ExecCmdWithUser(user, "/usr/bin/id", {}).ok()) << user;
  }
  EXPECT_EQ(Calls(), "");
}

TEST_F(FakeTools, FailureKeepsOutputAndStatus) {
  AddTool("/usr/bin/fdesetup", "partial\n", 3);
  CmdResult r = ExecCmd("/usr/bin/fdesetup", {"status"});
  EXPECT_EQ(r.error.Text(), "exit status 3");
  EXPECT_EQ(r.output, "partial");
}

TEST(Exec, ShellOutputLosesOneLineEnd) {
  CmdResult r = ExecShell("printf 'x\\n\\n'; echo hidden >&2");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "x\n");
}

TEST(Exec, SignalAndMissingProgram) {
  EXPECT_EQ(ExecShell("kill -9 $$").error.Text(), "signal: killed");
  EXPECT_EQ(ExecCmd("qv-no-such-program", {}).error.Text(),
            "exec: \"qv-no-such-program\": executable file not found in $PATH");
}

TEST(Exec, ShellQuoteKeepsOneWord) {
  std::string tricky = "a b'c$(id)";
  CmdResult r = ExecShell("printf '%s' " + ShellQuote(tricky));
  EXPECT_EQ(r.output, tricky);
}

TEST(BaseDir, IsTheExecutablesFolder) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(GetCurrentPath(), fs::weakly_canonical(exe.parent_path()).string());
}

}  // namespace
}  // namespace qv::helper

namespace qv::helper {
namespace {

// The service blocks TERM and INT for its run loop; children start clean.
TEST(Exec, ChildDoesNotInheritBlockedSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  auto r = ExecShell("grep SigBlk /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000");
}

}  // namespace
}  // namespace qv::helper
