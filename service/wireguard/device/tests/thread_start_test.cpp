// Threads that cannot be started: the operation that asked for them returns
// the error, stops what it had started and the process goes on. The system
// refuses for real in a child under an address-space limit; the other cases
// refuse named starts through common's test hook, so each one is exact.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "data_fixture.h"
#include "device_access.h"
#include "handshake_fixture.h"
#include "process_threads.h"
#include "qv/thread.h"
#include "qv/wireguard/uapi.h"

namespace qv::wireguard::testing {
namespace {

using namespace std::chrono_literals;

const char* const kRefused = ": resource temporarily unavailable";

std::atomic<int> g_allowed{0};
std::string g_name;  // written only while no hook is set

bool RefuseNamed(const std::string& name) { return name != g_name || g_allowed.fetch_sub(1) > 0; }

// While alive, starts of threads called `name` fail once `allowed` more of
// them have started.
class RefusedStarts {
 public:
  explicit RefusedStarts(std::string name, int allowed = 0) {
    g_name = std::move(name);
    g_allowed = allowed;
    qv::SetThreadStartHookForTesting(RefuseNamed);
  }
  ~RefusedStarts() { qv::SetThreadStartHookForTesting(nullptr); }
};

std::string PeerLines(const std::vector<NoisePublicKey>& keys) {
  std::string text;
  for (const auto& k : keys) text += "public_key=" + k.ToHex() + "\nendpoint=127.0.0.1:9\nallowed_ip=10.0.0.0/8\n";
  return text;
}

std::vector<NoisePublicKey> NewPublicKeys(int n) {
  std::vector<NoisePublicKey> keys;
  for (int i = 0; i < n; ++i) keys.push_back(NewKey().PublicKey());
  return keys;
}

int RunningPeers(Device& d) {
  int n = 0;
  d.ForEachPeer([&](Peer& p) { n += p.IsRunning(); });
  return n;
}

// Each of the device's own tasks, the second encryption worker among them.
TEST(ThreadStartFailure, NewDeviceReturnsTheErrorAndLeavesNoThread) {
  struct Case {
    const char* name;
    int allowed;
  } cases[] = {{"wg-timers", 0},    {"wg-ratelimit", 0},  {"wg-encrypt", 1},
               {"wg-handshake", 0}, {"wg-tun-reader", 0}, {"wg-tun-events", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ThreadCount();
    auto made = [&] {
      RefusedStarts refuse(c.name, c.allowed);
      return NewDevice(std::make_unique<FakeTun>(), Logger(), 0, qv::RealClock(), 2);
    }();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Text(), "start device: start thread " + std::string(c.name) + kRefused);
    EXPECT_TRUE(Settles([&] { return ThreadCount() == before; })) << ThreadCount() << " != " << before;
  }
}

// Workers of each kind: 4 by default, fewer when this process may use
// fewer processors (the thread's CPU set, as taskset or a container pins
// it); one per usable processor when asked; else as many as asked.
TEST(DeviceWorkers, DefaultFollowsTheProcessorsThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  const int usable = CPU_COUNT(&all);
  struct Case {
    int cpus;
    unsigned asked;
    int expected;
  } cases[] = {{1, 0, 1}, {2, 0, 2}, {usable, 0, std::min(4, usable)}, {2, kWorkersPerProcessor, 2}, {1, 3, 3}};
  for (const auto& c : cases) {
    if (c.cpus > usable) continue;
    SCOPED_TRACE(std::to_string(c.cpus) + " processors, asked " + std::to_string(c.asked));
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < c.cpus; ++cpu)
      if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &pinned), ++n;
    ASSERT_EQ(::sched_setaffinity(0, sizeof(pinned), &pinned), 0);
    auto made = NewDevice(std::make_unique<FakeTun>(), Logger(), 0, qv::RealClock(), c.asked);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(Settles([&] { return ThreadsNamed("wg-encrypt") == c.expected; })) << ThreadsNamed("wg-encrypt");
    (*made)->Close();
    EXPECT_TRUE(Settles([&] { return ThreadsNamed("wg-encrypt") == 0; }));
  }
}

// The configuration text adds peers to a running device: the peer whose
// tasks cannot start is not added, the text stops there as at any failed
// line, and the peers before it run.
TEST(ThreadStartFailure, PeerAddedThroughConfigurationText) {
  TestDevice d;
  ASSERT_TRUE(d->SetPrivateKey(NewKey()).ok());
  ASSERT_TRUE(d->Up().ok());
  ASSERT_TRUE(Settles([&] { return ThreadsNamed("wg-recv-v6") == 1; }));
  const int before = ThreadCount();
  auto keys = NewPublicKeys(5);
  {
    RefusedStarts refuse("wg-seq-recv", 2);
    IPCError err = IpcSetOperation(*d.dev, PeerLines(keys));
    EXPECT_EQ(err.Code, kIpcErrorInvalid);
    EXPECT_EQ(err.Message, "Failed to create new peer: start peer: start thread wg-seq-recv" + std::string(kRefused));
  }
  EXPECT_EQ(d->PeerCount(), 2u);
  EXPECT_EQ(d->LookupPeer(keys[2]), nullptr);
  EXPECT_EQ(d->allowedips.LookupIPv4(std::array<uint8_t, 4>{10, 1, 1, 1}), d->LookupPeer(keys[1]));
  EXPECT_EQ(RunningPeers(*d.dev), 2);
  EXPECT_TRUE(Settles([&] { return ThreadCount() == before + 2 * 3; })) << ThreadCount() - before;

  // Once threads can start again, the same text adds the rest.
  EXPECT_TRUE(IpcSetOperation(*d.dev, PeerLines(keys)).ok());
  EXPECT_EQ(RunningPeers(*d.dev), 5);
  EXPECT_EQ(ThreadCount() - before, 5 * 3);
}

// Up starts the transport's receive tasks, then each peer's tasks: whichever
// cannot start, Up returns its error and the device is down again with
// nothing of it left running; a later Up succeeds.
TEST(ThreadStartFailure, UpStopsWhatItStarted) {
  struct Case {
    const char* name;
    int allowed;
    const char* prefix;
  } cases[] = {{"wg-recv-v4", 0, "update bind: "},
               {"wg-recv-v6", 0, "update bind: "},
               {"wg-nonce", 0, "start peer("},
               {"wg-seq-send", 1, "start peer("},
               {"wg-seq-recv", 2, "start peer("}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice d;
    ASSERT_TRUE(d->SetPrivateKey(NewKey()).ok());
    for (const auto& k : NewPublicKeys(3)) ASSERT_TRUE(d->NewPeer(k).ok());
    const int before = ThreadCount();
    qv::Error err = [&] {
      RefusedStarts refuse(c.name, c.allowed);
      return d->Up();
    }();
    EXPECT_TRUE(err.Text().starts_with(c.prefix)) << err.Text();
    EXPECT_TRUE(err.Text().ends_with("start thread " + std::string(c.name) + kRefused)) << err.Text();
    EXPECT_FALSE(d->IsUp());
    EXPECT_FALSE(DeviceTestAccess::StateCurrent(*d.dev));
    EXPECT_EQ(RunningPeers(*d.dev), 0);
    EXPECT_TRUE(Settles([&] { return ThreadCount() == before; })) << ThreadCount() - before;

    EXPECT_TRUE(d->Up().ok());
    EXPECT_EQ(RunningPeers(*d.dev), 3);
  }
}

// The TCP transport starts a receive task for each connection it dials.
TEST(ThreadStartFailure, TcpConnectionWithoutReceiveTask) {
  int listener = LoopbackSocket(SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 4), 0);
  auto ep = conn::ParseEndpoint("127.0.0.1:" + std::to_string(LocalPort(listener)));
  ASSERT_TRUE(ep.ok());
  auto bind = conn::NewTCPBind();
  const uint8_t msg[4] = {1, 2, 3, 4};
  {
    RefusedStarts refuse("wg-tcp-recv");
    EXPECT_EQ(bind->Send(msg, *ep).Text(), "start thread wg-tcp-recv" + std::string(kRefused));
  }
  EXPECT_TRUE(bind->Send(msg, *ep).ok());  // dials again
  EXPECT_TRUE(bind->Close().ok());
  close(listener);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QV_SANITIZED 1
#endif
#endif

// The child's exit codes below 10 name the check that failed.
int ConfigureUnderAddressSpaceLimit() {
  auto made = NewDevice(std::make_unique<FakeTun>(), Logger(), 0, qv::RealClock(), 1);
  if (!made.ok()) return 1;
  Device& d = **made;
  if (!d.SetPrivateKey(NewKey()).ok() || !d.Up().ok()) return 2;
  auto keys = NewPublicKeys(200);
  std::string text = PeerLines(keys);
  // Room for a few more thread stacks: the system refuses the rest of the
  // 600 threads that 200 peers need, as it does when a process has used up
  // its threads (root is not exempt from this limit).
  long vmKiB = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) vmKiB = std::stol(line.substr(7));
  rlimit stack{};
  if (vmKiB == 0 || getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return 3;
  rlimit as{};
  as.rlim_cur = as.rlim_max = static_cast<rlim_t>(vmKiB) * 1024 + 8 * stack.rlim_cur;
  if (setrlimit(RLIMIT_AS, &as) != 0) return 4;
  IPCError err = IpcSetOperation(d, text);
  if (err.Code != kIpcErrorInvalid || err.Message.find(kRefused) == std::string::npos) return 5;
  size_t added = d.PeerCount();
  if (added == 0 || added >= keys.size()) return 6;
  if (RunningPeers(d) != static_cast<int>(added)) return 7;
  d.Close();
  return 0;
}

TEST(ThreadStartFailure, RealLimitGivesAnErrorAndTheProcessLives) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ConfigureUnderAddressSpaceLimit());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed in the child";
}

}  // namespace
}  // namespace qv::wireguard::testing
