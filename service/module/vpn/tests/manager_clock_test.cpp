// The manager's own timers on a ManualClock, and the cancellation of its
// requests, against the stand-in management server on loopback.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "qv/clock.h"
#include "qv/config/config.h"
#include "qv/i18n/i18n.h"
#include "qv/net/sandbox.h"
#include "qv/thread.h"
#include "qv/vpn/manager.h"
#include "qv/testkit/silent_listener.h"

namespace qv::vpn {
namespace {

using namespace std::chrono_literals;

using Silent = testkit::SilentListener;

class ManagerClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = &net::testing::SharedSandbox();
    ASSERT_TRUE(box_->server->ok());
    box_->Reset();
  }
  void ListGateway(int api_port) {
    box_->server->Reply("/api/vpn/list", {{"json",
                                           {{"code", 0},
                                            {"data",
                                             {{{"id", 1}, {"name", "gw1"}, {"ip", "127.0.0.1"}, {"vpn_port", 51820},
                                               {"api_port", api_port}, {"mode", 0}}}}}}});
  }
  size_t ListRequests() { return box_->server->Records("/api/vpn/list").size(); }

  // No gateway is pinged: each is 5 ms away.
  static net::Delay NearPing(const Context&, const system::Resolver&, const std::string&, int) {
    return net::Delay{5ms, Error()};
  }

  net::testing::Sandbox* box_ = nullptr;
};

TEST_F(ManagerClockTest, ListStaysFreshForItsPeriodOnTheManagersClock) {
  ListGateway(8443);
  ManualClock clock;
  ManagerOptions o(clock);
  o.ping = NearPing;
  Manager m(o);
  struct Step {
    std::chrono::milliseconds advance;
    bool force;
    size_t requests;  // list requests the stand-in has seen after the step
  } steps[] = {
      {0ms, false, 1},     // nothing listed yet
      {0ms, false, 1},     // fresh
      {2999ms, false, 1},  // still fresh
      {1ms, false, 2},     // the period has passed
      {0ms, true, 3},      // forced
  };
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    ASSERT_TRUE(m.GetVpnList(s.force).ok());
    EXPECT_EQ(ListRequests(), s.requests) << "after " << s.advance.count() << " ms";
  }
  ASSERT_EQ(m.Read().AllNodes.size(), 1u);
  EXPECT_EQ(m.Read().AllNodes[0].TimeDelay, 5ms);
}

// A server's list of thousands is pinged a few at a time, and only while
// the measuring time lasts: the gateways reached later count as 2 s away.
TEST_F(ManagerClockTest, LongListIsPingedByFewThreadsInBoundedTime) {
  const int count = 3000;
  nlohmann::json data = nlohmann::json::array();
  for (int i = 1; i <= count; i++) {
    data.push_back({{"id", i}, {"name", "gw" + std::to_string(i)}, {"ip", "127.0.0.1"}, {"vpn_port", 51820},
                    {"api_port", i}, {"mode", 0}});
  }
  box_->server->Reply("/api/vpn/list", {{"json", {{"code", 0}, {"data", data}}}});
  ManualClock clock;
  ManagerOptions o(clock);
  std::atomic<int> busy{0}, peak{0}, pinged{0};
  o.timings.list_measure = 1000ms;
  o.ping = [&](const Context&, const system::Resolver&, const std::string&, int port) {
    int now = ++busy;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    ++pinged;
    // The first thousand answer at once; the one after takes the rest of
    // the measuring time.
    if (port == 1001) clock.Advance(1000ms);
    --busy;
    return net::Delay{5ms, Error()};
  };
  Manager m(o);
  ASSERT_TRUE(m.GetVpnList(true).ok());
  EXPECT_LE(peak.load(), 16);
  EXPECT_LT(pinged.load(), 1100) << "pings went on past the measuring time";
  auto nodes = m.Read().AllNodes;
  ASSERT_EQ(nodes.size(), static_cast<size_t>(count));
  EXPECT_EQ(nodes[0].TimeDelay, 5ms);
  EXPECT_EQ(nodes[count - 1].TimeDelay, 2s);
}

// The ping is given the listed address and the manager's own resolver, so
// the dns64 step is the resolver's, made once.
TEST_F(ManagerClockTest, PingGetsTheListedAddressAndTheManagersResolver) {
  ListGateway(8443);
  system::ResolverOptions r;
  r.ipv6_only = [] { return true; };
  r.resolve = [](const std::string& name) {
    return name == "127.0.0.1" ? std::vector<std::string>{"64:ff9b::7f00:1"} : std::vector<std::string>{};
  };
  ManagerOptions o;
  o.resolver = system::Resolver(r);
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu: "<listed> -> <resolved>"
  o.ping = [&](const Context&, const system::Resolver& resolver, const std::string& ip, int) {
    std::string line = ip + " -> " + resolver.DNS64(ip);
    std::lock_guard lock(mu);
    seen.push_back(line);
    return net::Delay{5ms, Error()};
  };
  Manager m(o);
  ASSERT_TRUE(m.GetVpnList(true).ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1 -> 64:ff9b::7f00:1"});
}

TEST_F(ManagerClockTest, CloseEndsAConnectWaitingOnAGatewayThatNeverAnswers) {
  Silent gateway;
  ASSERT_GT(gateway.port, 0);
  ListGateway(gateway.port);
  ManagerOptions o;
  o.ping = NearPing;
  // Limits far beyond the test's own: only the manager's Close ends it.
  o.gateway_client = [](const std::string& host, int port, int limit) {
    net::HttpClient c = net::CreateVpnHttpClient(host, port, limit);
    c.limits.connect = c.limits.tls_handshake = c.timeout = std::chrono::hours(1);
    return c;
  };
  Manager m(o);
  ASSERT_TRUE(m.GetVpnList(true).ok());
  net::Reply r;
  std::atomic<bool> done{false};
  Thread connect("vpn-connect", [&] {
    r = m.Connect(1, "", "");
    done = true;
  });
  ASSERT_TRUE(gateway.WaitForClient(60s));
  EXPECT_FALSE(done.load());
  m.Close();
  connect.Join();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.resp.has_value());
  EXPECT_EQ(r.err.Text(), i18n::Value("http.failed"));
  auto v = m.Read();
  EXPECT_EQ(v.Status, kDisconnected);
  EXPECT_FALSE(v.ConnectedItem.has_value());
}

}  // namespace
}  // namespace qv::vpn
