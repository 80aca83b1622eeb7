/*
 * Checks the machine facts, name lookup and DNS64 rewriting of the system module. Facts are read
 * through fake tools. Lookups run against three kinds of resolver: the machine's own, a callback
 * that the test holds back or scripts, and a name server on loopback that stays silent. Time
 * limits are tested with a manual clock where a callback resolves, and with short real limits
 * where sockets are involved. In the tests with held lookups the order of release, cancel and join
 * matters, since a wrong order would leave a thread waiting.
 */
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qv/fakemac/fakemac.h"
#include "qv/system/system.h"
#include "qv/testkit/silent_listener.h"

namespace qv::system {
namespace {

using namespace std::chrono_literals;

class SystemTest : public ::testing::Test {};

// A resolver that answers only when the test lets it.
struct HeldResolver {
  // Guards released, which the resolver threads read and the test thread sets.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> Resolve() {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and also a Release that came first, in which case the
    // call returns without waiting.
    cv.wait(lock, [&] { return released; });
    return {"10.0.0.1"};
  }
  void Release() {
    std::lock_guard lock(mu);
    // Never set back, so every later Resolve on this object answers at once.
    released = true;
    // Several abandoned lookups may be waiting, so all of them are woken.
    cv.notify_all();
  }
};

TEST_F(SystemTest, FactsComeFromTheToolRootOnceAndNamesAreReadEachTime) {
  auto fake = fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok()) << fake.error().Text();
  // Must come before the first GetInfo, whose result is kept: a fixture set later would not reach
  // info.SoC.
  ASSERT_TRUE((*fake)->SetFixture("sysctl.-n.machdep.cpu.brand_string", "Intel(R) Core(TM) i7\n").ok());
  const Info& info = GetInfo();
  EXPECT_EQ(info.Brand, "Apple");
  EXPECT_EQ(info.OS, "Mac");
  EXPECT_EQ(info.Model, "MacBookPro16,1");
  EXPECT_EQ(info.Version, "12.6.1");
  EXPECT_EQ(info.HostName, "Alice's MacBook Pro");
  EXPECT_EQ(info.SoC, "Intel(R) Core(TM) i7");
  size_t calls = (*fake)->Calls().size();
  // The same address and an unchanged number of tool calls show that the second call reads nothing
  // again.
  EXPECT_EQ(&GetInfo(), &info);
  EXPECT_EQ((*fake)->Calls().size(), calls);

  EXPECT_EQ(GetOSVersionName(), "macOS 12.6.1 (21G217)");
  EXPECT_EQ(GetOSName(), "macOS");
  // Replacing the fixture after the facts were read shows that the version name is not taken from
  // them. With all three parts blank only the format's spaces and brackets are left.
  ASSERT_TRUE((*fake)->SetFixture("sw_vers", "", "", 1).ok());
  EXPECT_EQ(GetOSVersionName(), "  ()");
  ASSERT_TRUE((*fake)->SetFixture("system_profiler.SPHardwareDataType", "    Serial Number (system): C02XYZ\n").ok());
  EXPECT_EQ(GetSerialNumber(), "C02XYZ");
}

TEST_F(SystemTest, LookupOfARealNameAndOfALiteral) {
  auto addrs = LookupIP("localhost");
  ASSERT_FALSE(addrs.empty());
  EXPECT_TRUE(addrs.front() == "127.0.0.1" || addrs.front() == "::1") << addrs.front();
  EXPECT_EQ(LookupIP("192.0.2.7"), std::vector<std::string>{"192.0.2.7"});
  // The .invalid top-level domain is reserved and never resolves.
  EXPECT_TRUE(LookupIP("name.that.does.not.exist.invalid").empty());
}

// The limit runs on the resolver's clock; a cancelled context ends the wait
// without the clock moving; an answer in time is taken.
TEST_F(SystemTest, SlowLookupGivesNothingAfterTheLimitAndCancelEndsIt) {
  // Shared with the callback by value, because an abandoned lookup can still be inside Resolve
  // after LookupIP has returned.
  auto held = std::make_shared<HeldResolver>();
  ManualClock clock;
  ResolverOptions o;
  o.clock = &clock;
  o.lookup_limit = 2s;
  o.resolve = [held](const std::string&) { return held->Resolve(); };
  Resolver r(o);

  // The marker makes an empty result meaningful: it can only come from the assignment in the
  // thread.
  std::vector<std::string> got{"unset"};
  std::thread late([&] { got = r.LookupIP("slow.example"); });
  // The lookup must already be waiting on the clock. If the clock moved first, the limit would
  // count from the later time and the join would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(2s);
  late.join();
  EXPECT_TRUE(got.empty());

  Context ctx = Context::Background().Child();
  got = {"unset"};
  std::thread cancelled([&] { got = r.LookupIP("slow.example", ctx); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  // The clock has not moved since this lookup began, so only the cancel can end it.
  ctx.Cancel();
  cancelled.join();
  EXPECT_TRUE(got.empty());
  held->Release();  // the abandoned lookups end by themselves

  // The resolver is released by now, so the answer arrives although the manual clock stands still.
  EXPECT_EQ(r.LookupIP("quick.example"), std::vector<std::string>{"10.0.0.1"});

  // Abandoned lookups that still block hold their threads; past the bound a
  // lookup fails at once instead of starting another. The resolver's last
  // copy joins them once they end.
  auto stuck = std::make_shared<HeldResolver>();
  {
    ResolverOptions so;
    so.resolve = [stuck](const std::string&) { return stuck->Resolve(); };
    Resolver bounded(so);
    Context gone = Context::Background().Child();
    // Cancelled before use, so each lookup below returns at once while its resolver call stays
    // blocked and keeps its place in the count.
    gone.Cancel();
    for (int i = 0; i < Resolver::kMaxInjectedLookups; i++) {
      EXPECT_EQ(bounded.Lookup("stuck.example", gone).error().Text(), "lookup stuck.example: operation was canceled");
    }
    // No cancelled context is passed here, so the error comes from the bound itself.
    EXPECT_EQ(bounded.Lookup("stuck.example").error().Text(),
              "lookup stuck.example: too many lookups waiting for the resolver");
    // Must happen inside the block: leaving it destroys bounded, which joins the blocked threads
    // and would wait forever.
    stuck->Release();
  }
}

// Counts "." and ".." too, and for /proc/self/fd the descriptor opendir holds, so a result is only
// good for comparing with another one. A folder that cannot be opened counts as 0.
size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

// Lookups against a resolver that never answers end at the limit or when
// cancelled, start no thread and leave no socket behind, however many run.
TEST_F(SystemTest, LookupsOfANameNobodyAnswersCostNoThread) {
  testkit::SilentNameServer server;
  ASSERT_GT(server.port, 0);
  ResolverOptions o;
  o.lookup_limit = 200ms;
  o.dns_servers = "127.0.0.1:" + std::to_string(server.port);
  Resolver r(o);
  // Taken once the server and r exist, so whatever they hold is in both the earlier and the later
  // counts.
  const size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");

  auto late = r.Lookup("hang.test");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "lookup hang.test: i/o timeout");
  EXPECT_EQ(late.error().Code(), ETIMEDOUT);
  EXPECT_GT(server.queries.load(), 0) << "the query never reached the server";

  Context ctx = Context::Background().Child();
  const int before = server.queries.load();
  std::thread canceller([&] {
    // Waits for a new query, so that the cancel meets a lookup already under way. The loop is
    // bounded, at 2000 rounds of 1 ms or a little more, and cancels in any case, because the
    // lookup's own limit is an hour.
    for (int i = 0; i < 2000 && server.queries.load() == before; i++) std::this_thread::sleep_for(1ms);
    ctx.Cancel();
  });
  o.lookup_limit = 1h;  // only the cancel ends it
  auto cancelled = Resolver(o).Lookup("hang.test", ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Text(), "lookup hang.test: operation was canceled");

  // The canceller has been joined and the temporary resolver is gone, so neither can add to the
  // counts.
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
}

TEST_F(SystemTest, DNS64OnlyRewritesOnIPv6OnlyNetworks) {
  ResolverOptions o;
  bool v6only = true;
  // Captures the flag by reference, so one resolver serves all cases while the loop flips it.
  o.ipv6_only = [&] { return v6only; };
  o.resolve = [](const std::string& n) {
    if (n == "192.0.2.1") return std::vector<std::string>{"64:ff9b::c000:201", "192.0.2.1"};
    return std::vector<std::string>{};
  };
  Resolver r(o);
  struct Case {
    bool v6only;
    std::string in, out;
  } cases[] = {
      {true, "192.0.2.1", "64:ff9b::c000:201"},
      {true, "2001:db8::1", "2001:db8::1"},
      {true, "", ""},
      {true, "unresolvable.example", "unresolvable.example"},
      {false, "192.0.2.1", "192.0.2.1"},
  };
  // Where the callback finds nothing, the input comes back unchanged. The last case has an answer
  // waiting in the callback but must not use it, since the network is not IPv6-only.
  for (const auto& c : cases) {
    v6only = c.v6only;
    EXPECT_EQ(r.DNS64(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qv::system
