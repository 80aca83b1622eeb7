// The wired, address and Wi-Fi watchers, driven by a clock the test moves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "qv/quorvane/quorvane.h"
#include "qv/testkit/temp_dir.h"
#include "qv/wlan/state_backend.h"

namespace qv::quorvane {
namespace {

using namespace std::chrono_literals;

// Counts of what the watchers did, waited on by the test.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int pings = 0, renewals = 0, reports = 0, baselines = 0;
  int address_reads = 0, wifi_reads = 0;  // one per round of the two watches
  std::vector<int> report_retries;
  std::vector<std::string> renewed;

  template <class F>
  bool WaitUntil(F done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, done);
  }
  template <class F>
  void Change(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

// After Close the watchers are gone, so the test reads the counts unlocked.
// Four loops sleep on the clock between rounds: wired switch, gateway, address
// and Wi-Fi watch.
constexpr int kLoops = 4;

class Watchers : public ::testing::Test {
 protected:
  FrontEndHooks Hooks() {
    FrontEndHooks h;
    WifiOptions& w = h.wifi;
    w.clock = &clock_;
    w.temp_dir = dir_.path();
    w.wlanjoin = dir_.File("no-tool");
    w.backend = [this] {
      seen_.Change([&] { ++seen_.wifi_reads; });
      return std::make_unique<wlan::StateBackend>(state_);
    };
    w.wired_switch_every = 1h;
    w.ip_watch_every = 10s;
    w.wifi_watch_every = 60s;
    w.wired_enable = [this](const Context&) -> Result<bool> { return wired_; };
    w.default_wired_gateway = []() -> Result<WiredGateway> { return WiredGateway{"192.0.2.1", "en1"}; };
    w.ping = [this](const std::string&) -> Result<std::chrono::milliseconds> {
      bool answer;
      seen_.Change([&] {
        ++seen_.pings;
        answer = !ping_fails_.empty() && !ping_fails_.front();
        if (!ping_fails_.empty()) ping_fails_.erase(ping_fails_.begin());
      });
      if (answer) return 20ms;
      return Error("timeout");
    };
    w.refresh_dhcp = [this](const std::string& iface) {
      seen_.Change([&] {
        ++seen_.renewals;
        seen_.renewed.push_back(iface);
      });
      return Error();
    };
    w.ipv4_addrs = [this] {
      seen_.Change([&] { ++seen_.address_reads; });
      std::lock_guard lock(addrs_mu_);
      return addrs_;
    };
    h.session.report_wifi_ip = [this](const Context&, int retries) {
      seen_.Change([&] {
        ++seen_.reports;
        seen_.report_retries.push_back(retries);
      });
    };
    h.session.wifi_baseline = [this] { seen_.Change([&] { ++seen_.baselines; }); };
    return h;
  }
  void SetSsid(const std::string& ssid) {
    nlohmann::json s = {{"interfaces", {{{"name", "lo"}, {"powerOn", true}, {"active", true}, {"ssid", ssid}}}}};
    std::ofstream(state_) << s.dump();
  }
  // Moves the clock once every loop sleeps, so no round is skipped.
  void Step(std::chrono::nanoseconds d) {
    ASSERT_TRUE(clock_.WaitForSleepers(kLoops, 20s));
    clock_.Advance(d);
  }
  void Settle() { ASSERT_TRUE(clock_.WaitForSleepers(kLoops, 20s)); }
  // Moves the clock and waits until the watch has read its facts (counter)
  // and gone back to sleep.
  void Round(std::chrono::nanoseconds d, int Seen::*counter) {
    int before;
    {
      std::lock_guard lock(seen_.mu);
      before = seen_.*counter;
    }
    Step(d);
    ASSERT_TRUE(seen_.WaitUntil([&] { return seen_.*counter > before; }));
    Settle();
  }

  testkit::TempDir dir_{"watchers"};
  std::string state_ = dir_.File("wifi.json");
  ManualClock clock_;
  Seen seen_;
  bool wired_ = true;
  std::vector<bool> ping_fails_;  // scripted answers; empty: no answer
  std::mutex addrs_mu_;
  std::vector<std::string> addrs_ = {"10.0.0.2"};
};

TEST_F(Watchers, GatewayWatchRenewsAtTheThirdFailureInARowOnly) {
  SetSsid("");
  // fail, fail, answer (reset), fail, fail, fail (renew), fail (no renew)
  ping_fails_ = {true, true, false, true, true, true, true};
  auto q = CreatQuorVaneServer(Hooks());
  // The first round runs at once; it may come before the switch is read.
  Settle();
  int pings = 0;
  {
    std::lock_guard lock(seen_.mu);
    pings = seen_.pings;
  }
  std::vector<int> renewals_after;
  while (pings < 7) {
    Step(5s);
    ASSERT_TRUE(seen_.WaitUntil([&] { return seen_.pings == pings + 1; }));
    ++pings;
    Settle();
    std::lock_guard lock(seen_.mu);
    renewals_after.push_back(seen_.renewals);
  }
  // Pings counted from the first: renewal only after the sixth.
  std::vector<int> expected = {0, 0, 0, 0, 0, 1, 1};
  expected.erase(expected.begin(), expected.begin() + (7 - static_cast<long>(renewals_after.size())));
  q->Close();
  EXPECT_EQ(renewals_after, expected);
  EXPECT_EQ(seen_.renewed, std::vector<std::string>{"en1"});
}

TEST_F(Watchers, SwitchedOffNoPing) {
  wired_ = false;
  SetSsid("");
  auto q = CreatQuorVaneServer(Hooks());
  for (int i = 0; i < 3; ++i) Step(5s);
  Settle();
  q->Close();
  EXPECT_EQ(seen_.pings, 0);
}

TEST_F(Watchers, AddressChangeIsReportedAfterItSettles) {
  SetSsid("");
  wired_ = false;
  auto q = CreatQuorVaneServer(Hooks());
  Settle();
  Round(10s, &Seen::address_reads);  // same addresses: nothing
  {
    std::lock_guard lock(addrs_mu_);
    addrs_ = {"10.0.0.3", "10.0.0.2"};  // a new order is a change too
  }
  Round(10s, &Seen::address_reads);  // the change is seen; the report waits 2 s more
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.reports, 0);
  }
  Step(2s);
  ASSERT_TRUE(seen_.WaitUntil([&] { return seen_.reports == 1; }));
  Settle();
  Round(10s, &Seen::address_reads);  // unchanged since the report
  q->Close();
  EXPECT_EQ(seen_.report_retries, std::vector<int>{5});
}

// The airport report does not exist here: the Wi-Fi facts still give the SSID.
TEST_F(Watchers, WifiChangeRerunsTheBaseline) {
  SetSsid("Corp");
  wired_ = false;
  auto q = CreatQuorVaneServer(Hooks());
  Settle();
  Round(60s, &Seen::wifi_reads);  // unchanged
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.baselines, 0);
  }
  SetSsid("");  // Wi-Fi switched off after being connected
  Round(60s, &Seen::wifi_reads);
  SetSsid("Home");
  Round(60s, &Seen::wifi_reads);
  Round(60s, &Seen::wifi_reads);  // unchanged
  q->Close();
  EXPECT_EQ(seen_.baselines, 2);
}

}  // namespace
}  // namespace qv::quorvane
