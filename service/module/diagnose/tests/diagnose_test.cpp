// The checks against servers on loopback, resolvers and VPN states of the
// test's own, and the recording scutil with canned answers.
#include <sched.h>

#include <gtest/gtest.h>

#include "qv/testkit/own_root.h"  // this program's own system root
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "qv/diagnose/diagnose.h"
#include "qv/fakemac/fakemac.h"
#include "qv/testkit/silent_listener.h"
#include "qv/testkit/temp_dir.h"

namespace qv::diagnose {
namespace {

using std::chrono::milliseconds;

// A local HTTP server: /ok 200, /fail 500, /hang never answers in time,
// /second-hangs answers the first request and hangs on the second. Records
// each request's method and Cookie header.
struct Web {
  httplib::Server srv;
  std::thread t;
  int port = 0;
  // Counts the requests to /second-hangs over the server's life, so one Web serves a single series
  // with a hang in it.
  std::atomic<int> second{0};
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD cookie"
  // Cuts short the handlers that are still waiting, so the destructor need not sit out their full
  // second.
  std::atomic<bool> stop{false};

  Web() {
    // Handlers run on the server's own threads, hence the lock. They capture note by copy, as this
    // local is gone once the constructor returns.
    auto note = [this](const httplib::Request& r) {
      std::lock_guard l(mu);
      seen.push_back(r.method + " " + r.get_header_value("Cookie"));
    };
    srv.Get("/ok", [=, this](const httplib::Request& r, httplib::Response& w) {
      note(r);
      w.set_content("ok", "text/plain");
    });
    srv.Get("/fail", [=, this](const httplib::Request& r, httplib::Response& w) {
      note(r);
      w.status = 500;
    });
    auto hang = [this] {
      // Up to 100 x 10 ms = 1 s, well past the 400 ms request limit in Base(), so the client gives
      // up first.
      for (int i = 0; i < 100 && !stop; i++) std::this_thread::sleep_for(milliseconds(10));
    };
    srv.Get("/hang", [=, this](const httplib::Request& r, httplib::Response& w) {
      note(r);
      hang();
      w.set_content("late", "text/plain");
    });
    srv.Get("/second-hangs", [=, this](const httplib::Request& r, httplib::Response& w) {
      note(r);
      // The first and third requests are answered at once; a series must fail on the one in
      // between.
      if (++second == 2) hang();
      w.set_content("ok", "text/plain");
    });
    // Bound before the thread starts, so the port is known by the time Url() is called.
    port = srv.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~Web() {
    // The flag goes first to free sleeping handlers, then the server is stopped so that
    // listen_after_bind returns, and then the join can finish.
    stop = true;
    srv.stop();
    t.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Options shared by the tests. The translation wraps its key, so an expected "T(...)" shows which
// key was looked up, and the trace echoes the host it was given. The short limits keep the
// time-out cases quick.
Options Base() {
  Options o;
  o.translate = [](const std::string& key) { return "T(" + key + ")"; };
  o.trace = [](const std::string& host) { return "trace " + host; };
  o.request_limit = milliseconds(400);
  o.dial_limit = milliseconds(400);
  return o;
}

// A resolver that asks fn in place of the system. The default limit of 2 s is ample for answers
// that come at once; the time-out test passes a shorter one.
system::Resolver Fixed(std::function<std::vector<std::string>(const std::string&)> fn, milliseconds limit = milliseconds(2000)) {
  system::ResolverOptions r;
  r.lookup_limit = limit;
  r.resolve = std::move(fn);
  return system::Resolver(r);
}

TEST(ParseURL, Forms) {
  struct Case {
    std::string text, scheme, host, port, error;
  };
  // A case with an error text expects the parse to fail with exactly that text; its other fields
  // are not looked at.
  const Case cases[] = {
      {"https://a.example", "https", "a.example", "", ""},
      {"HTTP://a.example:8080/x?y#z", "http", "a.example", "8080", ""},
      {"https://user@[fd00::1]:443/", "https", "fd00::1", "443", ""},
      {"ftp://files.example", "ftp", "files.example", "", ""},
      {"a.example", "", "", "", ""},  // no scheme: a path, no host
      {"a.example/path", "", "", "", ""},
      {"a.example:80", "a.example", "", "", ""},  // a scheme, as Go reads it
      {"10.0.0.1:80", "", "", "", "parse \"10.0.0.1:80\": first path segment in URL cannot contain colon"},
      {":x", "", "", "", "parse \":x\": missing protocol scheme"},
      {"http://a b", "", "", "", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://a:8x", "", "", "", "parse \"http://a:8x\": invalid port \":8x\" after host"},
      {"http://[::1", "", "", "", "parse \"http://[::1\": missing ']' in host"},
      {"http://a\n", "", "", "", "parse \"http://a\n\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.ok()) << c.text;
      EXPECT_EQ(u.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
  }
}

// Runs fn on a thread in a fresh network namespace with lo up.
bool InNamespace(const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    // unshare moves just the calling thread, so the rest of the program keeps its network. The
    // command started from this thread inherits the new namespace and brings up the lo in there.
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) return;
    ok = true;
    fn();
  });
  // Joined before returning, since the thread uses ok and fn by reference.
  t.join();
  return ok;
}

// A fresh namespace makes the outcomes certain: nothing else listens on ports 80, 443 or 1, and no
// route leads out.
TEST(CheckTelnet, PortsAndFailures) {
  std::map<std::string, std::string> got;
  std::string listening;
  bool made = InNamespace([&] {
    testkit::SilentListener l;  // the kernel completes the connection
    ASSERT_TRUE(l.ok);
    // Kept outside the lambda because the port differs per run and the key is needed again for the
    // checks.
    listening = "http://127.0.0.1:" + std::to_string(l.port) + "/x";
    Checker c(Base());
    for (std::string url : {listening, std::string("http://127.0.0.1"), std::string("https://127.0.0.1/"),
                            std::string("https://[::1]:1"), std::string("ftp://127.0.0.1"), std::string("127.0.0.1"),
                            std::string("http://192.0.2.1:80")})
      got[url] = c.CheckTelnet(url);
  });
  if (!made) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  // A success is a bare duration, while the dial failures start with "dial".
  EXPECT_EQ(got[listening].find("dial"), std::string::npos) << got[listening];
  EXPECT_FALSE(got[listening].empty());
  // No port in the URL, so 80 and 443 in these messages come from the scheme.
  EXPECT_EQ(got["http://127.0.0.1"], "dial tcp 127.0.0.1:80: connect: connection refused");
  EXPECT_EQ(got["https://127.0.0.1/"], "dial tcp 127.0.0.1:443: connect: connection refused");
  // The brackets dropped by ParseURL are put back for the message.
  EXPECT_EQ(got["https://[::1]:1"], "dial tcp [::1]:1: connect: connection refused");
  // Neither gets as far as a connection: ftp has no default port, and a text without a scheme has
  // no host.
  EXPECT_EQ(got["ftp://127.0.0.1"], "Can't parse url: ftp://127.0.0.1");
  EXPECT_EQ(got["127.0.0.1"], "Can't parse url: 127.0.0.1");
  // No route in the namespace but loopback.
  EXPECT_EQ(got["http://192.0.2.1:80"], "dial tcp 192.0.2.1:80: connect: network is unreachable");
}

// One Checker and one server go through all cases; the mode picks the translated message and
// leaves Error alone.
TEST(CheckApiForUrl, SeriesOutcomes) {
  Web web;
  Checker c(Base());
  struct Case {
    std::string path;
    int mode;
    bool success;
    std::string msg;         // ErrorMsg
    std::string error_part;  // in Error
  };
  // The same hang gives three results: a time-out message for kModeSites, a general failure for
  // kModeAdvance and no message for mode 1. One hanging request is enough to fail a whole series.
  const Case cases[] = {
      {"/ok", kModeSites, true, "", ""},
      {"/fail", kModeSites, true, "", ""},  // any answer counts as reached
      {"/hang", kModeSites, false, "T(diagnose.api.timeout)", "Client.Timeout"},
      {"/second-hangs", kModeSites, false, "T(diagnose.api.timeout)", "Client.Timeout"},
      {"/hang", kModeAdvance, false, "T(diagnose.advance.api.failed)", "Client.Timeout"},
      {"/hang", 1, false, "", "Client.Timeout"},
  };
  for (const Case& k : cases) {
    ApiItem a = c.CheckApiForUrl(web.Url(k.path), k.mode);
    EXPECT_EQ(a.Success, k.success) << k.path;
    EXPECT_EQ(a.ErrorMsg, k.msg) << k.path;
    EXPECT_EQ(a.URL, web.Url(k.path));
    // The trace gets the bare host, without scheme, port or path.
    EXPECT_EQ(a.TraceRoute, "trace 127.0.0.1");
    // The TCP probe succeeds even where the HTTP requests time out, since the port does accept
    // connections.
    EXPECT_EQ(a.Telnet.find("dial"), std::string::npos) << a.Telnet;
    if (k.success) {
      EXPECT_TRUE(a.Error.empty()) << a.Error;
    } else {
      EXPECT_EQ(a.Error.front(), '[') << a.Error;
      EXPECT_NE(a.Error.find("Get \"" + web.Url(k.path) + "\""), std::string::npos) << a.Error;
      EXPECT_NE(a.Error.find(k.error_part), std::string::npos) << a.Error;
      // A failed series reports no timing, even if some of its requests were answered, as in
      // /second-hangs.
      EXPECT_EQ(a.Delay, 0);
      EXPECT_EQ(a.Jitter, 0);
    }
  }
  // A refused connection is a failure, not a time-out.
  testkit::SilentListener closed;
  // Taking a port that was just in use and closing it gives one where a connection is refused.
  int port = closed.port;
  ::close(closed.fd);
  // The number may be handed to a later socket, so it must not stay here as if still open.
  closed.fd = -1;
  ApiItem refused = c.CheckApiForUrl("http://127.0.0.1:" + std::to_string(port) + "/", kModeSites);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.ErrorMsg, "T(diagnose.api.failed)");
  EXPECT_NE(refused.Error.find("connection refused"), std::string::npos) << refused.Error;
  // Every request was a GET without the service's cookies.
  std::lock_guard l(web.mu);
  // note() joins the method and the Cookie header with a space; without the header the entry ends
  // right after that space.
  for (const auto& s : web.seen) EXPECT_EQ(s, "GET ") << s;
}

// The expected numbers rest on the clock being read twice per request, before and after. An extra
// reading in between would shift the pairs.
TEST(CheckApiForUrl, DelayAndJitterOfThreeAnsweredRequests) {
  // A clock that moves 10 ms, 20 ms and 30 ms across the three requests.
  struct Steps : Clock {
    // Mutable because Mono() is const and yet moves on one step per call.
    mutable std::mutex mu;
    mutable int n = 0;
    // Pairs of start and end: 0 to 10, 100 to 120 and 200 to 230. The gaps between the pairs must
    // not count towards the delay.
    const std::vector<int> at = {0, 10, 100, 120, 200, 230};
    WallTime Now() const override { return {}; }
    MonoTime Mono() const override {
      std::lock_guard l(mu);
      // Readings after the sixth stay at 230, so the index can't run past the table.
      return MonoTime{} + milliseconds(at[static_cast<size_t>(std::min(n++, 5))]);
    }
    bool Sleep(std::chrono::nanoseconds, const Context&) override { return false; }
  } steps;
  Web web;
  Options o = Base();
  o.clock = &steps;
  o.trace = [](const std::string&) { return ""; };
  ApiItem a = Checker(o).CheckApiForUrl(web.Url("/ok"), kModeSites);
  ASSERT_TRUE(a.Success) << a.Error;
  EXPECT_EQ(a.Delay, 20);  // (10 + 20 + 30) / 3
  // The distances from the mean of 20 add up to 20; a third of that is 6.67, cut to 6 and not
  // rounded to 7.
  EXPECT_EQ(a.Jitter, 6);  // (10 + 0 + 10) / 3, whole ms
}

TEST(CheckDnsForUrl, AnswerTimeoutAndFailure) {
  // Declared before the options and the checker that hold the resolver, so it outlives the lambda
  // that refers to it.
  std::atomic<bool> release{false};
  Options o = Base();
  o.resolver = Fixed(
      [&](const std::string& name) -> std::vector<std::string> {
        // Waits up to 300 x 10 ms = 3 s against a lookup limit of 100 ms, so the time-out is
        // certain to come first.
        if (name == "slow.example")
          for (int i = 0; i < 300 && !release; i++) std::this_thread::sleep_for(milliseconds(10));
        // The slow name has good addresses too, so its failure can come from the limit alone.
        if (name == "web.example" || name == "slow.example") return {"192.0.2.7", "2001:db8::7"};
        return {};
      },
      milliseconds(100));
  Checker c(o);
  // Port and path are there to show that just the host is looked up.
  DnsItem ok = c.CheckDnsForUrl("https://web.example:8443/p");
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Domain, "web.example");
  EXPECT_EQ(ok.IP, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  EXPECT_FALSE(ok.Time.empty());
  // Keys come out in alphabetical order, as nlohmann::json sorts them. The empty error is left
  // out, and the time is taken from the record because it differs per run.
  EXPECT_EQ(nlohmann::json(ok).dump(), R"({"domain":"web.example","ip":["192.0.2.7","2001:db8::7"],"success":true,"time":")" +
                                           ok.Time + "\"}");

  DnsItem slow = c.CheckDnsForUrl("https://slow.example");
  // Lets the sleeping resolver call end now that the checker has given up on it.
  release = true;
  EXPECT_FALSE(slow.Success);
  EXPECT_EQ(slow.Error, "lookup slow.example: i/o timeout");
  EXPECT_EQ(slow.ErrorMsg, "T(diagnose.dns.timeout)");

  DnsItem none = c.CheckDnsForUrl("https://none.example");
  // An empty answer from the resolver counts as an unknown host, with a message of its own, apart
  // from the time-out.
  EXPECT_EQ(none.Error, "lookup none.example: no such host");
  EXPECT_EQ(none.ErrorMsg, "T(diagnose.dns.failed)");

  DnsItem bare = c.CheckDnsForUrl("web.example");  // no scheme: no host
  EXPECT_FALSE(bare.Success);
  EXPECT_EQ(bare.Domain, "");
  EXPECT_EQ(bare.ErrorMsg, "T(diagnose.dns.failed)");

  // A URL that can't be parsed has its own message, unlike the one above, which parses but has no
  // host.
  DnsItem bad = c.CheckDnsForUrl("10.0.0.1:80");
  EXPECT_EQ(bad.ErrorMsg, "T(diagnose.url.recognize.error)");
  EXPECT_NE(bad.Error.find("first path segment"), std::string::npos);
}

// The server's list wins when there is one; its private part shows only with PrivateEnable on. An
// error brings the built-in public sites and no private ones.
TEST(GetNetworkAPIInfo, ServerListAndBuiltInSites) {
  struct Case {
    const char* name;
    Result<net::DiagnoseList> list;
    std::vector<std::string> pub, priv;
  };
  // A private site is listed while the flag is off, so the case proves that the flag hides it.
  net::DiagnoseList off{{{"A", "https://a"}}, {{"P", "https://p"}}, false};
  net::DiagnoseList on = off;
  on.PrivateEnable = true;
  const Case cases[] = {
      {"server down", Error("dial tcp: connection refused"),
       {"T(diagnose.website.drevanhold)", "T(diagnose.website.lintravo)", "T(diagnose.website.baidu)"}, {}},
      {"private off", off, {"A"}, {}},
      {"private on", on, {"A"}, {"P"}},
  };
  for (const Case& k : cases) {
    Options o = Base();
    o.site_list = [&](const Context&) { return k.list; };
    NetworkAPIInfo info = Checker(o).GetNetworkAPIInfo();
    std::vector<std::string> pub, priv;
    for (auto& a : info.Public) pub.push_back(a.Name);
    for (auto& a : info.Private) priv.push_back(a.Name);
    EXPECT_EQ(pub, k.pub) << k.name;
    EXPECT_EQ(priv, k.priv) << k.name;
    // Both lists are there, empty or not.
    auto j = nlohmann::json(info);
    // An empty private list must still be an array for the reader of the JSON, not null.
    EXPECT_TRUE(j["private_network"].is_array()) << k.name;
  }
}

// Covers the order in which a gateway is chosen: connected, then selected, then the first of the
// sorted list. It also covers how a failed list or ping turns into a message.
TEST(CheckVPN, GatewayChoiceAndErrors) {
  Web web;
  vpn::Item a;
  a.Id = 7;
  a.Name = "gw-a";
  a.Ip = "127.0.0.1";
  // Nothing is expected to listen on port 1, so the TCP probe is refused while the ping, sent to
  // ApiPort, can still succeed.
  a.VpnPort = 1;
  a.ApiPort = web.port;
  a.TimeDelay = milliseconds(12);
  // Same address and ports as a, so the server name alone tells which gateway was picked.
  vpn::Item b = a;
  b.Id = 8;
  b.Name = "gw-b";
  // Read by the handler on a server thread and set by the test between runs, hence atomic.
  std::atomic<int> ping_mode{0};  // 0 answers, 1 too late, 2 not found
  web.srv.Get("/vpn/ping", [&](const httplib::Request&, httplib::Response& w) {
    if (ping_mode == 2) {
      w.status = 404;
      return;
    }
    if (ping_mode == 1)
      for (int i = 0; i < 100 && !web.stop; i++) std::this_thread::sleep_for(milliseconds(10));
    w.set_content(R"({"code":0})", "application/json");
  });
  // Runs one check on a snapshot with the ping in the given mode, and returns the flag along with
  // the record.
  auto with = [&](VpnSnapshot s, int mode) {
    ping_mode = mode;
    Options o = Base();
    o.dns64 = [](const std::string& x) { return x; };
    o.vpn_snapshot = [s] { return s; };
    o.gateway_client = [](const std::string& host, int port, int) {
      net::HttpClient c;
      c.baseUrl = "http://" + host + ":" + std::to_string(port);
      // Shorter than the 1 s that ping mode 1 takes, so that mode ends in a time-out.
      c.timeout = milliseconds(400);
      return c;
    };
    bool ok = false;
    VpnItem v = Checker(o).CheckVPN(ok);
    return std::make_pair(ok, v);
  };

  // Connected: that gateway; the list, status and mode named.
  VpnSnapshot connected;
  connected.view.Status = vpn::kConnected;
  connected.view.Mode = 1;
  // b is connected while a heads the sorted list, so "gw-b" below shows that the connection
  // decides.
  connected.view.ConnectedItem = b;
  connected.view.AllNodes = {a, b};
  connected.sorted = {a, b};
  auto [ok1, v1] = with(connected, 0);
  EXPECT_TRUE(ok1) << v1.Error;
  EXPECT_EQ(v1.Server, "gw-b");
  EXPECT_EQ(v1.Status, "Connected");
  EXPECT_EQ(v1.Mode, "Full");
  ASSERT_EQ(v1.List.size(), 2u);
  EXPECT_EQ(v1.List[0].ID, "7");
  EXPECT_EQ(v1.List[0].Delay, "12ms");
  // A refused TCP probe doesn't fail the check: ok1 is true, as the ping was answered.
  EXPECT_EQ(v1.Telnet, "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(v1.TraceRoute, "trace 127.0.0.1");
  EXPECT_FALSE(v1.HTTP.empty());

  // The list request failed, a gateway is still known: probed, and failed.
  VpnSnapshot failed;
  // The ping would answer here, so the failure comes from the list's error alone.
  failed.list = net::Reply{std::nullopt, Error("vpn list is empty")};
  failed.sorted = {a};
  auto [ok2, v2] = with(failed, 0);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(v2.Server, "gw-a");
  EXPECT_EQ(v2.Error, "vpn list is empty");
  EXPECT_EQ(v2.ErrorMsg, "T(diagnose.vpn.emptylist.error)");
  EXPECT_EQ(v2.Status, "Disconnected");

  // Nothing known at all.
  auto [ok3, v3] = with(VpnSnapshot{}, 0);
  EXPECT_FALSE(ok3);
  // Error holds the bare key here, and ErrorMsg its translation.
  EXPECT_EQ(v3.Error, "diagnose.vpn.emptylist.error");
  EXPECT_EQ(v3.ErrorMsg, "T(diagnose.vpn.emptylist.error)");
  EXPECT_TRUE(v3.Server.empty());

  // The selected gateway before the fastest; a ping that times out.
  VpnSnapshot selected;
  // No gateway is connected, so the selected b must come before a from the sorted list.
  selected.view.SelectedItem = b;
  selected.sorted = {a};
  auto [ok4, v4] = with(selected, 1);
  EXPECT_FALSE(ok4);
  EXPECT_EQ(v4.Server, "gw-b");
  EXPECT_EQ(v4.ErrorMsg, "T(diagnose.vpn.timeout)");

  // An unknown path answers 404 with no envelope: a failure, not a time-out.
  auto [ok5, v5] = with(selected, 2);
  EXPECT_FALSE(ok5);
  EXPECT_EQ(v5.ErrorMsg, "T(diagnose.vpn.failed)");
}

// The fake scutil prints what the fixtures hold, one for the proxy settings and one for the VPN
// list, so the two flags can be set apart from each other.
TEST(GetProxyInfo, FlagsAndSettingsFromScutil) {
  auto fake = fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok()) << fake.error().Text();
  struct Case {
    const char* name;
    std::string proxy, nc;
    bool proxy_on, vpn_on;
  };
  const std::string off = "<dictionary> {\n  HTTPEnable : 0\n  HTTPProxy : \n  SOCKSEnable : 0\n}\n";
  const std::string on = "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : proxy.example\n}\n";
  const std::string nc_off = "Available network connection services in the current set (*=enabled):\n"
                             "* (Disconnected)   ID PPP --> L2TP \"Office\" [PPP/L2TP]\n";
  // Keeps the disconnected service and adds a connected one: a single connected entry is enough,
  // wherever it stands in the list.
  const std::string nc_on = nc_off + "* (Connected)      ID2 IPSec \"Home\" [IPSec]\n";
  const Case cases[] = {
      {"neither", off, nc_off, false, false},
      {"proxy only", on, nc_off, true, false},
      {"vpn only", off, nc_on, false, true},
      {"both", on, nc_on, true, true},
  };
  // One Checker for all cases, so a result kept from an earlier call would show up as a wrong
  // flag.
  Checker c(Base());
  for (const Case& k : cases) {
    ASSERT_TRUE((*fake)->SetFixture("scutil.--proxy", k.proxy).ok());
    ASSERT_TRUE((*fake)->SetFixture("scutil.--nc.list", k.nc).ok());
    ProxyInfo p = c.GetProxyInfo();
    EXPECT_EQ(p.ProxyEnable, k.proxy_on) << k.name;
    EXPECT_EQ(p.VPNEnable, k.vpn_on) << k.name;
    // The settings are there even with the proxy off; the flag depends on their values, not on
    // their presence.
    ASSERT_TRUE(p.Info.has_value()) << k.name;
    EXPECT_EQ(p.Info->count("HTTPEnable"), 1u) << k.name;
  }
  ASSERT_TRUE((*fake)->SetFixture("scutil.--proxy", on).ok());
  EXPECT_EQ(c.GetProxyInfo().Info->at("HTTPProxy"), "proxy.example");
  // scutil failing: no settings (null), no flag.
  ASSERT_TRUE((*fake)->SetFixture("scutil.--proxy", "", "no store\n", 1).ok());
  ProxyInfo failed = c.GetProxyInfo();
  EXPECT_FALSE(failed.ProxyEnable);
  // No settings differs from empty settings: the optional has no value and becomes null in the
  // JSON.
  EXPECT_FALSE(failed.Info.has_value());
  EXPECT_EQ(nlohmann::json(failed)["info"], nullptr);
}

TEST(CheckNetworkInterface, HostsFileAndOnline) {
  testkit::TempDir dir("qv-diag");
  std::string hosts = dir.path() + "/hosts";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // check reads it.
  std::ofstream(hosts) << "127.0.0.1 localhost\n10.0.0.5 intranet.example\n";
  for (bool online : {true, false}) {
    Options o = Base();
    o.hosts_path = hosts;
    o.network_info = [online] {
      system::NetworkInfo n;
      n.Online = online;
      // Must be replaced by the text of the hosts file, whether online or not.
      n.Hosts = "stale";
      return n;
    };
    auto n = Checker(o).CheckNetworkInterface();
    EXPECT_EQ(n.Success, online);
    EXPECT_EQ(n.Info.Hosts, "127.0.0.1 localhost\n10.0.0.5 intranet.example\n");
  }
  Options missing = Base();
  missing.hosts_path = dir.path() + "/none";
  missing.network_info = [] { return system::NetworkInfo{}; };
  // A hosts file that can't be opened gives an empty text.
  EXPECT_EQ(Checker(missing).CheckNetworkInterface().Info.Hosts, "");
}

}  // namespace
}  // namespace qv::diagnose
