#include <gtest/gtest.h>

#include <thread>

#include "qv/fakemac/fakemac.h"
#include "qv/system/system.h"

namespace qv::system {
namespace {

using namespace std::chrono_literals;

class SystemTest : public ::testing::Test {
 protected:
  void TearDown() override { SetSettingsForTest({}); }
};

TEST_F(SystemTest, FactsComeFromTheToolRootOnceAndNamesAreReadEachTime) {
  auto fake = fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok()) << fake.error().Text();
  ASSERT_TRUE((*fake)->SetFixture("sysctl.-n.machdep.cpu.brand_string", "Intel(R) Core(TM) i7\n").ok());
  const Info& info = GetInfo();
  EXPECT_EQ(info.Brand, "Apple");
  EXPECT_EQ(info.OS, "Mac");
  EXPECT_EQ(info.Model, "MacBookPro16,1");
  EXPECT_EQ(info.Version, "12.6.1");
  EXPECT_EQ(info.HostName, "Alice's MacBook Pro");
  EXPECT_EQ(info.SoC, "Intel(R) Core(TM) i7");
  size_t calls = (*fake)->Calls().size();
  EXPECT_EQ(&GetInfo(), &info);
  EXPECT_EQ((*fake)->Calls().size(), calls);

  EXPECT_EQ(GetOSVersionName(), "macOS 12.6.1 (21G217)");
  EXPECT_EQ(GetOSName(), "macOS");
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
  EXPECT_TRUE(LookupIP("name.that.does.not.exist.invalid").empty());
}

TEST_F(SystemTest, SlowLookupGivesNothingAfterTheLimitAndCancelEndsItAtOnce) {
  Settings s;
  s.lookup_limit = 150ms;
  s.resolver = [](const std::string&) {
    std::this_thread::sleep_for(600ms);
    return std::vector<std::string>{"10.0.0.1"};
  };
  SetSettingsForTest(s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(LookupIP("slow.example").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);

  s.lookup_limit = 5s;
  SetSettingsForTest(s);
  Context ctx = Context::Background().Child();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(LookupIP("slow.example", ctx).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);
  canceller.join();
}

TEST_F(SystemTest, DNS64OnlyRewritesOnIPv6OnlyNetworks) {
  Settings s;
  bool v6only = true;
  s.ipv6_only = [&] { return v6only; };
  s.resolver = [](const std::string& n) {
    if (n == "192.0.2.1") return std::vector<std::string>{"64:ff9b::c000:201", "192.0.2.1"};
    return std::vector<std::string>{};
  };
  SetSettingsForTest(s);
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
  for (const auto& c : cases) {
    v6only = c.v6only;
    EXPECT_EQ(DNS64(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qv::system
