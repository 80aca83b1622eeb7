// The manager with the stand-in agent as bin/quorvane-zv in a temporary base
// directory. The manager runs on the test's clock with its documented
// timings: a pass happens when the test moves the clock to it.
#include "qv/process/manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "qv/clock.h"
#include "qv/helper/temp_dir.h"
#include "qv/kvo/kvo.h"
#include "qv/process/process.h"

namespace qv::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kCert[] =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQkAA\n-----END CERTIFICATE-----\n";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
bool Eventually(F ok, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// Live (not zombie) children of this process whose name is quorvane-zv.
std::set<pid_t> RunningAgents() {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(quorvane-zv)") == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state != 'Z') out.insert(std::stoi(name));
  }
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(dir_.path() + "/data");
    fs::copy_file(QV_TESTAGENT, agent_);
    record_ = dir_.path() + "/record";
    cfg_.Domain = "https://m.example.com/";
    cfg_.DeviceId = "dev 1";
    cfg_.Company = {"c1", "Acme", true, std::string(kCert) + "junk\n" + kCert, false, "PK"};
    opts_.base_dir = dir_.path();
    opts_.config = [this] {
      std::lock_guard lock(cfg_mu_);
      return cfg_;
    };
  }
  void TearDown() override {
    if (m_) m_->Close();
    EXPECT_TRUE(RunningAgents().empty());
  }
  void Agent(const std::string& conf) { std::ofstream(agent_ + ".conf") << "record = " << record_ << "\n" << conf; }
  Manager& Start() {
    m_ = std::make_unique<Manager>(opts_);
    m_->Start();
    return *m_;
  }
  // Runs the loop's sleep out once it sleeps: the start delay first (the
  // first pass starts the agent), then a pass interval at a time. Call it
  // after the previous pass has shown its effect.
  void NextPass() { ASSERT_TRUE(AdvancePass()); }
  bool AdvancePass() {
    if (!clock_.WaitForSleepers(1, 10s)) return false;
    clock_.Advance(passes_++ == 0 ? opts_.timings.start_delay : opts_.timings.pass_interval);
    return true;
  }
  // A pass at a time until an agent other than `other` runs: a pass may
  // come while the old one is still being closed. 0 when none came.
  pid_t PassUntilReplaced(pid_t other) {
    for (int i = 0; i < 20; i++) {
      if (!AdvancePass()) return 0;
      pid_t pid = 0;
      bool found = Eventually(
          [&] {
            auto info = m_->FindProcess(kAgentType);
            pid = info && info->Process->Pid() != other ? static_cast<pid_t>(info->Process->Pid()) : 0;
            return pid != 0;
          },
          1s);
      if (found) return pid;
    }
    return 0;
  }
  pid_t WaitAgent(pid_t other = 0) {
    pid_t pid = 0;
    Eventually([&] {
      auto info = m_->FindProcess(kAgentType);
      pid = info && info->Process->Pid() != other ? static_cast<pid_t>(info->Process->Pid()) : 0;
      return pid != 0;
    });
    return pid;
  }
  // Waits for an agent, then moves the clock pass by pass to the one that
  // replaces it; both pids.
  std::pair<pid_t, pid_t> FirstAndNext() {
    pid_t first = WaitAgent();
    pid_t next = first ? PassUntilReplaced(first) : 0;
    EXPECT_NE(first, 0);
    EXPECT_NE(next, 0);
    return {first, next};
  }
  // Received events of one agent as "<type> <body>".
  std::vector<std::string> Received(pid_t pid) {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(record_));
    std::string line, prefix = std::to_string(pid) + " ";
    while (std::getline(in, line))
      if (line.starts_with(prefix) && line != prefix + "start") out.push_back(line.substr(prefix.size()));
    return out;
  }

  helper::TempDir dir_{"qv-process"};
  std::string agent_ = dir_.path() + "/bin/quorvane-zv";
  std::string record_;
  std::mutex cfg_mu_;
  config::Config cfg_;
  ManualClock clock_;
  ManagerOptions opts_{clock_};
  int passes_ = 0;
  std::unique_ptr<Manager> m_;
};

TEST_F(ManagerTest, StartsAgentWithItsLinkAndPushesSession) {
  Agent("heartbeat_ms = 100\n");
  Start();
  NextPass();
  pid_t pid = WaitAgent();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(Eventually([&] { return Received(pid).size() >= 2; }));

  // Descriptors: 0-2 on /dev/null, 3 and 4 the pipes, nothing else.
  std::map<int, std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds[std::stoi(e.path().filename())] = fs::read_symlink(e.path());
  std::set<int> numbers;
  for (const auto& [n, target] : fds) numbers.insert(n);
  // The agent's own link adds an eventfd and nothing of ours.
  for (int n : {0, 1, 2}) EXPECT_EQ(fds[n], "/dev/null");
  EXPECT_TRUE(fds[3].starts_with("pipe:")) << fds[3];
  EXPECT_TRUE(fds[4].starts_with("pipe:")) << fds[4];
  for (const auto& [n, target] : fds) {
    if (n > 4) {
      EXPECT_EQ(target, "anon_inode:[eventfd]") << n;
    }
  }

  // Started -> event 5 (not logged out) then event 7, in that order.
  auto got = Received(pid);
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(R"(5 {"Domain":"https://m.example.com","DeviceId":"dev 1","Version":"2.0.10",)")) << got[0];
  EXPECT_NE(got[0].find(R"("Logout":false,"Cookie":[{"Name":"device_id","Value":"dev+1","Path":"","Domain":"","Expires":-62135596800,"MaxAge":0,"Secure":true,"HttpOnly":true,"SameSite":0},{"Name":"device_name")"), std::string::npos) << got[0];
  // Two PEM blocks, one element each.
  EXPECT_TRUE(got[1].starts_with(R"(7 {"Code":"c1","Name":"Acme","Domain":"https://m.example.com","SoftwarePublicKey":"PK","SelfSignedCA":["-----BEGIN CERTIFICATE-----)")) << got[1];
  EXPECT_NE(got[1].find(R"(-----END CERTIFICATE-----\n","-----BEGIN)"), std::string::npos) << got[1];

  // Written right after the pass that started it.
  ASSERT_TRUE(Eventually([&] { return !ReadAll(m_->CacheFilePath()).empty(); }));
  EXPECT_EQ(ReadAll(m_->CacheFilePath()), R"({"Data":[{"Type":1,"Pid":)" + std::to_string(pid) +
                                               R"(,"Name":"quorvane-zv","CommandLine":")" + agent_ + R"("}]})");
  EXPECT_EQ((fs::status(m_->CacheFilePath()).permissions() & fs::perms::all), fs::perms(0644));

  // A logout and a cookie change reach it too.
  m_->UpdateUserTokenToNeedProcess(true);
  ASSERT_TRUE(Eventually([&] { return Received(pid).size() >= 3; }));
  EXPECT_NE(Received(pid)[2].find(R"("Logout":true)"), std::string::npos);
  (void)kvo::Publish(kvo::kNetCookiesUpdate, config::CookieList{});  // subscribed by now
  NextPass();  // a pass takes the change up
  ASSERT_TRUE(Eventually([&] { return Received(pid).size() >= 4; }));
  EXPECT_NE(Received(pid)[3].find(R"("Logout":false)"), std::string::npos);
  EXPECT_EQ(m_->FindProcess(kAgentType)->Process->Pid(), pid);  // heartbeats kept it
}

// Counts the events it is handed.
class CountingProc : public ipc::EventProc {
 public:
  Error OnEventIPCJson(ipc::Node&, const ipc::DataJson&) override {
    count++;
    return Error();
  }
  Error OnEventIPCProtobuf(ipc::Node&, uint16_t, const uint8_t*, size_t) override { return Error(); }
  std::atomic<int> count{0};
};

// Started on demand, without the supervision pass (the clock stands still):
// once while one runs, again with force (the old one closed), with the
// handlers given; the cache file names the new one.
TEST_F(ManagerTest, LaunchChildProcessStartsOnDemandAndAgainWithForce) {
  Agent("heartbeat_ms = 100\n");
  Start();
  CountingProc heartbeats;
  const Manager::EventProcs handlers{{ipc::Event_ChildToParent_Heartbeat, &heartbeats}};
  ASSERT_TRUE(m_->LaunchChildProcess(kAgentType, false, handlers, true).ok());
  pid_t first = WaitAgent();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(Eventually([&] { return heartbeats.count > 0; }));  // overwrite: the handler took the manager's place
  ASSERT_TRUE(m_->LaunchChildProcess(kAgentType, false, handlers, true).ok());
  EXPECT_EQ(m_->FindProcess(kAgentType)->Process->Pid(), first);  // one runs: nothing happens
  ASSERT_TRUE(m_->LaunchChildProcess(kAgentType, true, {}, false).ok());
  pid_t second = WaitAgent(first);
  ASSERT_NE(second, 0);
  EXPECT_TRUE(Eventually([&] { return !RunningAgents().count(first); }));
  EXPECT_TRUE(Eventually([&] { return ReadAll(m_->CacheFilePath()).find(std::to_string(second)) != std::string::npos; }));
  EXPECT_EQ(m_->LaunchChildProcess(2, true, {}, false).Text(), "process type unknown");
}

// Handlers registered on a running child's node: without overwrite the
// manager's own stays and its error comes back; with overwrite they take over.
TEST_F(ManagerTest, RegisterEventProcOnTheChildsNode) {
  Agent("heartbeat_ms = 100\n");
  Start();
  CountingProc heartbeats;
  const Manager::EventProcs handlers{{ipc::Event_ChildToParent_Heartbeat, &heartbeats}};
  EXPECT_EQ(m_->RegisterEventProc(kAgentType, handlers, true).Text(), kNotFindProcess);
  ASSERT_TRUE(m_->LaunchChildProcess(kAgentType, false, {}, false).ok());
  ASSERT_NE(WaitAgent(), 0);
  EXPECT_FALSE(m_->RegisterEventProc(kAgentType, handlers, false).ok());
  EXPECT_TRUE(m_->RegisterEventProc(kAgentType, handlers, true).ok());
  EXPECT_TRUE(Eventually([&] { return heartbeats.count > 0; }));
}

// A push message for an absent agent waits and goes out after its start.
TEST_F(ManagerTest, PushMessagesWaitForTheAgent) {
  Agent("heartbeat_ms = 100\nstarted = 0\nlisten = 6 4001\n");
  Start();
  EXPECT_EQ(m_->SendWebsocketMsg(kAgentType, "a1", "m1").Text(), kNotFindProcess);
  EXPECT_EQ(m_->SendWebsocketMsg(kAgentType, "a2", "m2").Text(), kNotFindProcess);
  NextPass();
  pid_t pid = WaitAgent();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(Eventually([&] { return Received(pid).size() >= 2; }));
  ASSERT_TRUE(m_->SecurityTrigger(kAgentType, 16).ok());
  ASSERT_TRUE(Eventually([&] { return Received(pid).size() >= 3; }));  // two event tasks: one at a time here
  EXPECT_TRUE(m_->SendWebsocketMsg(kAgentType, "a3", "m3").ok());
  ASSERT_TRUE(Eventually([&] { return Received(pid).size() >= 4; }));
  // The agent's end reads both kinds as the placeholder; the order is what counts.
  std::vector<std::string> types;
  for (const auto& line : Received(pid)) types.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(types, (std::vector<std::string>{"6", "6", "4001", "6"}));
}

TEST_F(ManagerTest, CompanyWithoutPemBlockSendsNothing) {
  cfg_.Company.SelfSignedCert = "no pem here";
  Agent("heartbeat_ms = 100\n");
  Start();
  NextPass();
  pid_t pid = WaitAgent();
  ASSERT_TRUE(Eventually([&] { return Received(pid).size() >= 1; }));
  EXPECT_EQ(m_->UpdateCompanyInfo(kAgentType).Text(), "pem empty");
  std::this_thread::sleep_for(300ms);
  auto got = Received(pid);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("5 "));
  EXPECT_EQ(m_->UpdateUserToken(7, false).Text(), kNotFindProcess);
}

TEST_F(ManagerTest, KilledAgentIsReplacedWithinOnePass) {
  Agent("heartbeat_ms = 100\n");
  Start();
  NextPass();
  pid_t first = WaitAgent();
  ASSERT_NE(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return RunningAgents().empty(); }));
  // A pass at a time (one may come before the manager has taken the exit
  // in), and far fewer than the 60 s heartbeat limit would need.
  const int before = passes_;
  pid_t second = PassUntilReplaced(first);
  ASSERT_NE(second, 0);
  EXPECT_LE(passes_ - before, 2);
}

TEST_F(ManagerTest, SilentAgentIsKilledAndRestarted) {
  opts_.timings.heartbeat_limit = 1s;
  Agent("heartbeat_ms = 0\n");
  Start();
  NextPass();
  auto [first, second] = FirstAndNext();
  EXPECT_EQ(RunningAgents(), std::set<pid_t>{second});
}

TEST_F(ManagerTest, AgentIgnoringTermIsKilledAndNeverTwoRun) {
  // It also outlives its link, so only KILL ends it.
  Agent("heartbeat_ms = 0\nignore_term = 1\nlinger = 1\n");
  Start();
  NextPass();
  pid_t first = WaitAgent();
  ASSERT_NE(first, 0);
  clock_.Advance(opts_.timings.heartbeat_limit);  // silent past the limit: TERM at the next pass, ignored
  // Until the grace has run out on the clock, the first one stays and no
  // second one starts; the clock moves in small steps until the KILL and
  // the replacement.
  std::set<pid_t> seen;
  size_t most = 0;
  for (int i = 0; i < 400 && seen.size() < 2; i++) {
    auto now = RunningAgents();
    most = std::max(most, now.size());
    seen.insert(now.begin(), now.end());
    clock_.Advance(250ms);
    std::this_thread::sleep_for(5ms);
  }
  auto now = RunningAgents();
  most = std::max(most, now.size());
  EXPECT_EQ(most, 1u);
  EXPECT_GE(seen.size(), 2u);  // killed and replaced
}

TEST_F(ManagerTest, QuitNoticeClosesAgentAndANewOneStarts) {
  Agent("heartbeat_ms = 100\nquit_after_ms = 300\n");
  Start();
  NextPass();
  pid_t first = WaitAgent();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(Eventually([&] { return !m_->FindProcess(kAgentType); }));  // its quit notice closed it
  EXPECT_NE(PassUntilReplaced(first), 0);
}

// Leftovers listed in the cache file get TERM when their executable's name
// matches (letter case aside); a reused pid running something else does not.
TEST_F(ManagerTest, LeftoversFromCacheAreTerminatedOnlyWhenTheNameMatches) {
  std::string copy = dir_.path() + "/QUORVANE-ZV";
  fs::copy_file("/bin/sleep", copy);
  auto run = [](const std::string& path) {
    process::Command sleeper;
    sleeper.program = path;
    sleeper.args = {"30"};
    auto child = process::Start(sleeper);
    EXPECT_TRUE(child.ok());
    return child.ok() ? child->Release() : -1;  // reaped below
  };
  pid_t leftover = run(copy), unrelated = run("/bin/sleep");
  std::ofstream(dir_.path() + "/data/child_process_cache")
      << R"({"Data":[{"Type":1,"Pid":)" << leftover << R"(,"Name":"quorvane-zv","CommandLine":"x"},)"
      << R"({"Type":1,"Pid":)" << unrelated << R"(,"Name":"quorvane-zv","CommandLine":"y"},)"
      << R"({"Type":1,"Pid":0,"Name":"quorvane-zv","CommandLine":"z"}]})";
  Start();  // the clock stands: only the leftover step runs
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return ::waitpid(leftover, &status, WNOHANG) == leftover; }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(::waitpid(unrelated, &status, WNOHANG), 0);  // still running
  ::kill(unrelated, SIGKILL);
  ::waitpid(unrelated, &status, 0);
}

// The documented limit: a silent agent stays through a pass at 60 s of
// silence and is replaced at the first pass past it.
TEST_F(ManagerTest, RealSixtySecondHeartbeatLimit) {
  Agent("heartbeat_ms = 0\n");
  Start();
  NextPass();  // at 3 s the agent starts
  pid_t first = WaitAgent();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));
  clock_.Advance(60s);  // the pass at 63 s: exactly 60 s of silence
  std::this_thread::sleep_for(300ms);  // room for a wrong replacement to show
  ASSERT_TRUE(m_->FindProcess(kAgentType));
  EXPECT_EQ(m_->FindProcess(kAgentType)->Process->Pid(), first);
  ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));
  clock_.Advance(opts_.timings.pass_interval);  // 68 s: past the limit
  EXPECT_NE(WaitAgent(first), 0);
}

}  // namespace
}  // namespace qv::process
