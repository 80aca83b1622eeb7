#include <gtest/gtest.h>

#include <atomic>

#include "qv/testkit/own_root.h"  // this program's own system root

#include "qv/quorvane/network_hooks.h"

namespace qv::quorvane {
namespace {

using namespace std::chrono_literals;

TEST(DnsRecommend, SiteDomains) {
  struct Case {
    const char* url;
    const char* domain;
  } cases[] = {
      {"https://www.example.com/path?q=1", "www.example.com"},
      {"https://www.example.com:8443", "www.example.com"},
      {"http://user:pw@host.test:80/", "host.test"},
      {"http://[2001:db8::1]:8080/x", "2001:db8::1"},
      {"www.example.com", "www.example.com"},  // no scheme: no host, the text itself
      {"www.example.com:443", "www.example.com:443"},
      {"https://", "https://"},
      {"http://[::1/x", "http://[::1/x"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(SiteDomain(c.url), c.domain) << c.url;
}

TEST(DnsRecommend, ServerDelays) {
  struct Case {
    std::vector<int> sites;
    int delay;
  } cases[] = {
      {{}, 0}, {{10, 20, 31}, 20}, {{10, -1, 30}, -1}, {{1999, 1999}, 1999}, {{10, 2000}, -1},
  };
  for (auto& c : cases) {
    std::vector<DNSSiteDelay> sites;
    for (int d : c.sites) sites.push_back({"s", d});
    EXPECT_EQ(ServerDelay(sites), c.delay);
  }
}

// One server and one site whose lookup takes `takes` on the manual clock.
DNSServerDelay Measure(std::chrono::milliseconds takes, bool answers) {
  ManualClock clock;
  net::ITDNSConfig config;
  config.DNS = {{"dns", "10.0.0.53"}};
  config.WebSites = {{"site", "https://site.test:8443/", ""}};
  std::string asked;
  LookupFn lookup = [&](const std::string& host, const std::string& server) -> Result<std::vector<std::string>> {
    asked = host + "@" + server;
    clock.Advance(takes);
    if (!answers) return Error("lookup site.test on 10.0.0.53:53: i/o timeout");
    return std::vector<std::string>{"10.9.9.9"};
  };
  auto out = CheckDNSRecommendList(config, lookup, clock);
  EXPECT_EQ(asked, "site.test@10.0.0.53");
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? DNSServerDelay{} : out[0];
}

TEST(DnsRecommend, DelaysOfOneLookup) {
  struct Case {
    std::chrono::milliseconds takes;
    bool answers;
    int site, server;
  } cases[] = {
      {120ms, true, 120, 120},
      {1999ms, true, 1999, 1999},
      {2500ms, true, 2000, -1},   // slow but answered: the ceiling
      {10ms, false, -1, -1},      // failed at once
      {2500ms, false, -1, -1},    // failed late: still -1, never the ceiling
  };
  for (auto& c : cases) {
    auto s = Measure(c.takes, c.answers);
    ASSERT_EQ(s.websites.size(), 1u);
    EXPECT_EQ(s.websites[0].delay, c.site) << c.takes.count();
    EXPECT_EQ(s.delay, c.server) << c.takes.count();
    EXPECT_EQ(s.ip, "10.0.0.53");
  }
}

// A recommendation over a thousand sites looks them up a few at a time; once
// the ceiling has passed since the start the pairs not yet begun count as
// slow without being looked up, so the server is -1 and the call ends.
TEST(DnsRecommend, ManySitesFewLookupsAtATime) {
  ManualClock clock;
  net::ITDNSConfig config;
  config.DNS = {{"one", "10.0.0.53"}, {"two", "10.0.0.54"}};
  for (int i = 0; i < 1000; i++) config.WebSites.push_back({"s" + std::to_string(i), "https://s" + std::to_string(i) + ".test/", ""});
  std::atomic<int> busy{0}, peak{0}, asked{0};
  std::atomic<bool> advanced{false};
  LookupFn lookup = [&](const std::string& host, const std::string&) -> Result<std::vector<std::string>> {
    int now = ++busy;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    ++asked;
    // On the first server: the rest come too late.
    if (host == "s10.test" && !advanced.exchange(true)) clock.Advance(2500ms);
    --busy;
    return std::vector<std::string>{"10.9.9.9"};
  };
  auto out = CheckDNSRecommendList(config, lookup, clock);
  EXPECT_LE(peak.load(), 16);
  EXPECT_LT(asked.load(), 100);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].websites[10].delay, 2000);
  EXPECT_EQ(out[1].websites[999].delay, 2000);
  EXPECT_EQ(out[0].delay, -1);
  EXPECT_EQ(out[1].delay, -1);
}

}  // namespace
}  // namespace qv::quorvane
