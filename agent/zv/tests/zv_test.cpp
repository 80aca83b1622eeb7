// quorvane-zv as a process: command line, set-up exits, signals, the parent
// link on descriptors 3 and 4 and the parent watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qv/fakemac/fakemac.h"
#include "qv/ipc/node.h"
#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Recorder : public qv::ipc::EventProc {
 public:
  qv::Error OnEventIPCJson(qv::ipc::Node&, const qv::ipc::DataJson& e) override {
    std::lock_guard lock(mu);
    got.push_back(e.EventType);
    cv.notify_all();
    return {};
  }
  qv::Error OnEventIPCProtobuf(qv::ipc::Node&, uint16_t, const uint8_t*, size_t) override { return {}; }
  bool WaitFor(uint16_t type, size_t n, std::chrono::seconds t = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return static_cast<size_t>(std::count(got.begin(), got.end(), type)) >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint16_t> got;
};

class AgentZvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = qv::testkit::TempTemplate("qv-zv");
    root_ = fs::path(mkdtemp(tmpl.data()));
    auto fake = qv::fakemac::FakeTools::Install();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    SetOS("12.6.1");
    fs::path bundle = root_ / "usr/local/quorvane/bin/quorvane-shield.app/Contents/MacOS";
    fs::create_directories(bundle);
    fs::create_symlink(SHIELD_BIN, bundle / "quorvane-shield");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (node_ != nullptr) (void)node_->Close();
    fs::remove_all(root_);
  }
  void SetOS(const std::string& v) {
    fs::create_directories(root_ / "System/Library/CoreServices");
    std::ofstream(root_ / "System/Library/CoreServices/SystemVersion.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ProductVersion</key><string>"
        << v << "</string></dict></plist>\n";
  }
  std::string Log() {
    std::ifstream in(root_ / "usr/local/quorvane/logs/zv.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Starts the agent with the parent link on 3 and 4 and stdout to a file.
  void Start(std::vector<std::string> args = {}, std::vector<std::string> env_extra = {}, bool link = true) {
    auto n = qv::ipc::CreateNode(std::nullopt, false);
    ASSERT_TRUE(n.ok());
    node_ = std::move(*n);
    for (uint16_t t : {1, 2, 4}) ASSERT_TRUE(node_->RegisterEventProc(t, &parent_, true).ok());
    ASSERT_TRUE(node_->StartChannelRead().ok());
    auto fds = node_->RemoteHandle();
    ASSERT_TRUE(fds.ok());
    std::string out = (root_ / "stdout").string();
    int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(outFd, 0);
    qv::process::Command c;
    c.program = ZV_PATH;
    c.args = std::move(args);
    c.env = std::vector<std::string>{"QUORVANE_ROOT=" + root_.string(), "QUORVANE_TOOL_ROOT=" + fake_->Root(),
                                     "QUORVANE_ZV_HEARTBEAT_MS=100", "QUORVANE_ZV_GUI_PORT=0", "PATH=/usr/bin:/bin", "TZ=UTC"};
    c.env->insert(c.env->end(), env_extra.begin(), env_extra.end());
    c.out = qv::process::Output::kDescriptor;
    c.outFd = outFd;
    c.err = qv::process::Output::kInherit;
    auto child = link ? qv::process::Start(c, {(*fds)[0], (*fds)[1]}) : qv::process::Start(c);
    ::close(outFd);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    pid_ = child->Release();  // reaped by WaitExit or the fixture's end
  }
  // Exit status, or -1 when it has not ended in time.
  int WaitExit(std::chrono::seconds t = 10s) {
    for (auto end = std::chrono::steady_clock::now() + t; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return qv::process::ExitError(status).Code();
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Stdout() {
    std::ifstream in(root_ / "stdout");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool LogHas(const std::string& s, std::chrono::seconds t = 10s) {
    for (auto end = std::chrono::steady_clock::now() + t; std::chrono::steady_clock::now() < end;) {
      if (Log().find(s) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path root_;
  std::unique_ptr<qv::fakemac::FakeTools> fake_;
  std::unique_ptr<qv::ipc::Node> node_;
  Recorder parent_;
  pid_t pid_ = -1;
};

// Linux keeps the low eight bits of an exit status.
constexpr int Low(int code) { return code & 0xff; }

}  // namespace

TEST_F(AgentZvTest, VersionArgument) {
  Start({"version"});
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(Stdout(), "2.0.10_c99a4eb_2022-09-06\n");
  // Any other argument list starts normally.
  Start({"version", "x"});
  ASSERT_TRUE(parent_.WaitFor(qv::ipc::Event_ChildToParent_Started, 1));
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(AgentZvTest, OldMacOSExitsWithSetupCode) {
  SetOS("10.14.6");
  Start();
  EXPECT_EQ(WaitExit(), Low(1000));
  const std::string line = "required os version: 10.15.0, detected os version: 10.14.6";
  EXPECT_EQ(Stdout(), line + "\n");
  EXPECT_NE(Log().find("[INFO] [DEFAULT] " + line), std::string::npos);
  EXPECT_TRUE(parent_.got.empty());
}

TEST_F(AgentZvTest, BadMasterKeyExitsWithSetupCode) {
  fs::create_directories(root_ / "usr/local/quorvane/data");
  std::string key = (root_ / "usr/local/quorvane/data/kv.master").string();
  std::ofstream(key) << "fifteen-bytes!!";
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  Start();
  EXPECT_EQ(WaitExit(), Low(1000));
  EXPECT_NE(Stdout().find("master key must be 16 bytes"), std::string::npos);
}

TEST_F(AgentZvTest, MissingShieldExitsBeforeAnyJobStarts) {
  fs::remove(root_ / "usr/local/quorvane/bin/quorvane-shield.app/Contents/MacOS/quorvane-shield");
  Start();
  EXPECT_EQ(WaitExit(), Low(1001));
  EXPECT_TRUE(Stdout().ends_with("no such file or directory: failed to create quorvane-shield daemon job\n")) << Stdout();
  EXPECT_EQ(Log().find("start daemon job"), std::string::npos);
  EXPECT_TRUE(parent_.got.empty());
}

TEST_F(AgentZvTest, RunsBeatsAndEndsOnTerm) {
  Start();
  ASSERT_TRUE(parent_.WaitFor(qv::ipc::Event_ChildToParent_Started, 1));
  ASSERT_TRUE(parent_.WaitFor(qv::ipc::Event_ChildToParent_Heartbeat, 2));
  EXPECT_TRUE(LogHas("start daemon job [IPC_EVENT_HANDLER_DAEMONJOB]"));
  EXPECT_TRUE(LogHas("[INFO] [SHIELD] start quorvane-shield proc"));
  auto log = Log();
  EXPECT_LT(log.find("start daemon job [KV_GC_DAEMONJOB]"), log.find("start daemon job [QUORVANE_SHIELD_DAEMONJOB]"));
  EXPECT_LT(log.find("start daemon job [QUORVANE_SHIELD_DAEMONJOB]"),
            log.find("start daemon job [IPC_EVENT_HANDLER_DAEMONJOB]"));
  EXPECT_LT(log.find("start daemon job [IPC_EVENT_HANDLER_DAEMONJOB]"),
            log.find("start daemon job [OPENBSM_CONTROLLER_DAEMONJOB]"));
  // USR1 then USR2: debug lines only in between.
  kill(pid_, SIGUSR1);
  ASSERT_TRUE(LogHas("send child process heartbeat event to parent process"));
  kill(pid_, SIGUSR2);
  std::this_thread::sleep_for(300ms);
  size_t debug_lines_at_usr2 = 0;
  for (size_t p = 0; (p = Log().find("[DEBU]", p)) != std::string::npos; ++p) ++debug_lines_at_usr2;
  std::this_thread::sleep_for(300ms);
  size_t debug_lines_later = 0;
  for (size_t p = 0; (p = Log().find("[DEBU]", p)) != std::string::npos; ++p) ++debug_lines_later;
  EXPECT_EQ(debug_lines_at_usr2, debug_lines_later);
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  log = Log();
  EXPECT_NE(log.find("received signal: terminated"), std::string::npos);
  EXPECT_NE(log.find("[ERRO] [JOB_MANAGER] job WATERMARK_VIEW_DAEMONJOB not found"), std::string::npos);
  EXPECT_EQ(Stdout(), "");
  // The store and its master key stay root-only.
  EXPECT_EQ(fs::status(root_ / "usr/local/quorvane/data/kv").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ / "usr/local/quorvane/data/kv.master").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Started with descriptors 3 and 4 closed, the agent makes its parent link
// on /dev/null and runs: no file it opens (the log, the store) is given one
// of those numbers and fed the link's frames.
TEST_F(AgentZvTest, ClosedParentLinkDescriptorsFeedNoFile) {
  Start({}, {}, false);
  ASSERT_TRUE(LogHas("start daemon job [IPC_EVENT_HANDLER_DAEMONJOB]"));
  kill(pid_, SIGUSR1);  // debug lines: the beats are sent
  ASSERT_TRUE(LogHas("send child process heartbeat event to parent process"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  for (const auto& e : fs::recursive_directory_iterator(root_ / "usr/local/quorvane")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string body(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(body.find("Placeholder"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(parent_.got.empty());
}

// The desktop client's service starts after the scanning service and
// answers; without the antivirus jobs every event method says so.
TEST_F(AgentZvTest, ServesTheDesktopClient) {
  Start();
  ASSERT_TRUE(LogHas("gui server listen on 127.0.0.1:"));
  auto log = Log();
  EXPECT_LT(log.find("start daemon job [QUORVANE_SHIELD_DAEMONJOB]"), log.find("start daemon job [ELECTRON_SERVER_DAEMONJOB]"));
  const size_t at = log.find("gui server listen on 127.0.0.1:") + std::string("gui server listen on 127.0.0.1:").size();
  const std::string port = log.substr(at, log.find_first_not_of("0123456789", at) - at);
  qv::process::Command c;
  c.program = "/usr/bin/python3";
  c.args = {GUI_CLIENT, GUI_PY_MODULE, port, "GetLatestAvScanningResult", ""};
  auto out = qv::process::Run(c);
  ASSERT_TRUE(out.ok());
  // The antivirus policy job is registered at start: no events yet is a clean result.
  EXPECT_NE(out->out.find("success: true"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("is_clean: true"), std::string::npos) << out->out;
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(AgentZvTest, ParentGoneEndsTheAgent) {
  // A middle process starts the agent and leaves: the agent is re-parented.
  qv::process::Command middle;
  middle.program = "/bin/sh";
  middle.args = {"-c", "QUORVANE_ROOT=\"$1\" QUORVANE_TOOL_ROOT=\"$2\" QUORVANE_ZV_GUI_PORT=0 QUORVANE_ZV_PARENT_WATCH_MS=200 \"$0\" & sleep 0.3",
                 ZV_PATH, root_.string(), fake_->Root()};
  middle.out = qv::process::Output::kInherit;
  middle.err = qv::process::Output::kInherit;
  auto run = qv::process::Run(middle);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE(LogHas("lose parent process"));
  EXPECT_TRUE(LogHas("stop daemon job [KV_GC_DAEMONJOB]"));
  auto log = Log();
  EXPECT_LT(log.find("stop daemon job [IPC_EVENT_HANDLER_DAEMONJOB]"), log.find("stop daemon job [KV_GC_DAEMONJOB]"));
}
