// The HTTPS client against the stand-in management server and its private CA.
#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "qv/config/config.h"
#include "qv/helper/cipher.h"
#include "qv/helper/file.h"
#include "qv/i18n/i18n.h"
#include "qv/kvo/kvo.h"
#include "qv/net/http_client.h"
#include "qv/net/sandbox.h"
#include "qv/thread.h"
#include "qv/wireguard/eventdispatcher.h"
#include "qv/testkit/silent_listener.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Context Bg() { return Context::Background(); }

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = &testing::SharedSandbox();
    ASSERT_TRUE(box_->server->ok());
    box_->Reset();
    config::SetLanguage("en");
    ClearCookies();
  }
  void TearDown() override { config::SetDomain(box_->server->BaseURL()); }
  mgmtserver::StandIn& S() { return *box_->server; }
  static std::string Tr(const std::string& key, std::vector<std::string> args = {}) { return i18n::Value(key, args); }

  testing::Sandbox* box_ = nullptr;
};

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The management client with the limits `t`.
HttpClient Limited(const Timings& t) {
  HttpClient c = CreateQuorVaneHttpClient();
  c.limits = t;
  c.timeout = t.request;
  return c;
}

json Header(const json& rec, const std::string& name) {
  for (const auto& h : rec["headers"])
    if (h[0].get<std::string>() == name) return h[1];
  return nullptr;
}

TEST_F(HttpClientTest, EnvelopeAndTransportTable) {
  int hang = S().Listen("mgmt", /*hang=*/true);
  int wrong = S().Listen("wrong");
  Timings t;
  t.tls_handshake = 300ms;
  t.request = 3000ms;
  t.max_body = 1 << 20;
  struct Case {
    std::string name;
    std::string domain;  // empty: the stand-in
    json reply;          // scripted for /api/t
    bool has_resp;
    std::string err;     // empty: success
  } cases[] = {
      {"code 0 without data", "", {{"json", {{"code", 0}}}}, true, ""},
      {"server error code", "", {{"json", {{"code", 1}, {"message", "bad"}}}}, true, "bad"},
      {"html 502", "", {{"status", 502}, {"body", "<html>Bad Gateway</html>"}}, false, Tr("http.server.error", {"502"})},
      {"500 with a code-0 envelope", "", {{"status", 500}, {"json", {{"code", 0}}}}, true, ""},
      {"json null is no envelope", "", {{"body", "null"}}, false, Tr("http.server.error", {"200"})},
      {"object without code", "", {{"json", {{"data", {{"vpn_domain", ""}}}}}}, false, Tr("http.server.error", {"200"})},
      {"code of the wrong type", "", {{"json", {{"code", "0"}}}}, false, Tr("http.server.error", {"200"})},
      {"invalid utf-8", "", {{"body_b64", "eyJjb2RlIjowLCJtZXNzYWdlIjoi/yJ9"}}, false, Tr("http.server.error", {"200"})},
      {"deep nesting", "", {{"body", std::string(100000, '[')}}, false, Tr("http.server.error", {"200"})},
      {"body over the limit", "", {{"size", 2 << 20}}, false, Tr("http.failed")},
      {"slow drip", "", {{"body", "{\"code\":0,\"message\":\"drip drip drip\"}"}, {"drip", 0.2}}, false, Tr("http.timeout")},
      {"refused port", "https://localhost:" + std::to_string(FreePort()), {}, false, Tr("http.failed")},
      {"black hole", "https://localhost:" + std::to_string(hang), {}, false, Tr("http.timeout")},
      {"wrong-name certificate", "https://localhost:" + std::to_string(wrong), {}, false, Tr("http.certificate")},
      {"base url that does not parse", "::not a url::", {}, false, kURLError},
  };
  ASSERT_NE(Tr("http.server.error", {"502"}).find("502"), std::string::npos);  // the bundle carries the status
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.reply.is_null()) S().Reply("/api/t", c.reply);
    config::SetDomain(c.domain.empty() ? S().BaseURL() : c.domain);
    Reply r = Get(Bg(), Limited(t), "/api/t");
    EXPECT_EQ(r.resp.has_value(), c.has_resp);
    EXPECT_EQ(r.err.ok() ? "" : r.err.Text(), c.err);
  }
}

TEST_F(HttpClientTest, RequestLimitEndsASlowReply) {
  S().Reply("/api/slow", {{"json", {{"code", 0}}}, {"delay", 1.0}});
  Timings t;
  t.request = 200ms;
  Reply r = Get(Bg(), Limited(t), "/api/slow");
  EXPECT_EQ(r.err.Text(), Tr("http.timeout"));
}

TEST_F(HttpClientTest, NameThatDoesNotResolveInAnEmptyNetwork) {
  // The lookup runs in a network namespace of this thread's own, so it
  // never leaves the machine.
  std::string text;
  std::thread th([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      text = "skip";
      return;
    }
    config::SetDomain("https://no-such-host.invalid");
    text = Get(Bg(), CreateQuorVaneHttpClient(), "/api/t").err.Text();
  });
  th.join();
  if (text == "skip") GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  EXPECT_EQ(text, Tr("http.dns.error"));
}

TEST_F(HttpClientTest, LogoutActionInAnyCaseRaisesTheEventOnce) {
  std::atomic<int> seen{0};
  std::string message;
  auto l = eventdispatcher::NewEventListener([&](const eventdispatcher::Event& e) {
    message = std::any_cast<Response>(e.Object).Message;
    seen++;
  });
  eventdispatcher::SharedDispatcher().AddEventListener(eventdispatcher::kActionLogout, l);
  for (const char* action : {"LogOut", "alert", "toast"}) {
    S().Reply("/api/t", {{"json", {{"code", 0}, {"action", action}, {"message", std::string("m-") + action}}}});
    Reply r = Get(Bg(), CreateQuorVaneHttpClient(), "/api/t");
    EXPECT_TRUE(r.ok());
  }
  EXPECT_TRUE(mgmtserver::StandIn::WaitFor([&] { return seen.load() >= 1; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(message, "m-LogOut");
  (void)eventdispatcher::SharedDispatcher().RemoveEventListener(eventdispatcher::kActionLogout, l);
}

TEST_F(HttpClientTest, EveryRequestHasItsOwnConnectionAndSpeaksH2) {
  for (int i = 0; i < 3; i++) EXPECT_TRUE(Get(Bg(), CreateQuorVaneHttpClient(), "/api/one").ok());
  json recs = S().Records("/api/one");
  ASSERT_EQ(recs.size(), 3u);
  std::set<int> conns, peers;
  for (const auto& r : recs) {
    conns.insert(r["conn"].get<int>());
    peers.insert(r["peer"].get<int>());
    EXPECT_EQ(r["alpn"], "h2");
  }
  EXPECT_EQ(conns.size(), 3u);
  EXPECT_EQ(peers.size(), 3u);
}

TEST_F(HttpClientTest, CommonParametersUserAgentCookiesAndCsrfHeader) {
  config::SetLanguage("zh-CN");
  ASSERT_TRUE(Get(Bg(), CreateQuorVaneHttpClient(), "/api/p", {{"Extra", 5}, {"os", "over"}}).ok());
  ASSERT_TRUE(Post(Bg(), CreateQuorVaneHttpClient(), "/api/q", {{"a", "<b>"}}).ok());
  json get = S().Records("/api/p").at(0);
  EXPECT_EQ(get["query"].get<std::string>().rfind(
                "app_version=2.0.10&brand=Apple&build_number=1159&extra=5&language=zh&model=MacBookPro16%2C1&os=over"
                "&os_version=12.6.1&soc=",
                0),
            0u)
      << get["query"];
  EXPECT_EQ(Header(get, "user-agent"), "QuorVane/2.0.10 (darwin; Mac 12.6.1; zh-CN)");
  EXPECT_EQ(Header(get, "csrf-token"), "");
  std::string cookie = Header(get, "cookie").get<std::string>();
  EXPECT_EQ(cookie, "device_id=" + config::Share().DeviceId + "; device_name=Alice%27s+MacBook+Pro");
  json post = S().Records("/api/q").at(0);
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(Header(post, "content-type"), "application/json");
  EXPECT_EQ(helper::Base64Decode(post["body"].get<std::string>()).value_or(""), "{\"a\":\"\\u003cb\\u003e\"}");
  // An ordered body keeps its members' order on the wire.
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  ASSERT_TRUE(PostOrdered(Bg(), CreateQuorVaneHttpClient(), "/api/ordered", ordered).ok());
  EXPECT_EQ(helper::Base64Decode(S().Records("/api/ordered").at(0)["body"].get<std::string>()).value_or(""),
            "{\"z\":1,\"a\":{\"y\":2,\"b\":3}}");
  config::SetLanguage("e");
  ASSERT_TRUE(Get(Bg(), CreateQuorVaneHttpClient(), "/api/p").ok());
  EXPECT_NE(S().Records("/api/p").at(1)["query"].get<std::string>().find("language=e&"), std::string::npos);
}

TEST_F(HttpClientTest, SetCookieIsStoredEncipheredPublishedAndClearedWithTheJar) {
  auto obs = kvo::Subscription(kvo::kNetCookiesUpdate);
  S().Reply("/api/login", {{"json", {{"code", 0}}},
                           {"headers", json::array({json::array({"Set-Cookie", "session=s3cr3t-value; Path=/; HttpOnly; Secure"}),
                                                     json::array({"Set-Cookie", "csrf-token=tok; Path=/"})})}});
  ASSERT_TRUE(Get(Bg(), CreateQuorVaneHttpClient(), "/api/login").ok());
  auto stored = config::Share().UserConfig.Cookies;
  ASSERT_TRUE(stored);
  std::vector<std::string> names;
  for (const auto& c : *stored) names.push_back(c.Name + "=" + c.Value);
  EXPECT_EQ(names, (std::vector<std::string>{"session=s3cr3t-value", "csrf-token=tok"}));
  auto file = helper::ReadFile(box_->root + "/.config.json");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find("s3cr3t-value"), std::string::npos);
  auto published = obs->Chan().TakeFor(2s);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(std::any_cast<config::CookieList>(*published).size(), 2u);

  ASSERT_TRUE(Get(Bg(), CreateQuorVaneHttpClient(), "/api/after").ok());
  json after = S().Records("/api/after").at(0);
  EXPECT_NE(Header(after, "cookie").get<std::string>().find("; session=s3cr3t-value; csrf-token=tok"), std::string::npos);
  EXPECT_EQ(Header(after, "csrf-token"), "tok");

  ClearCookies();
  EXPECT_TRUE(config::Share().UserConfig.Cookies->empty());
  ASSERT_TRUE(Get(Bg(), CreateQuorVaneHttpClient(), "/api/after").ok());
  EXPECT_EQ(Header(S().Records("/api/after").at(1), "cookie").get<std::string>().find("session"), std::string::npos);
  (void)obs->Unsubscribe();
}

TEST_F(HttpClientTest, SetCookiesReplacesByNameForTheManagementHost) {
  SetCookies({JarCookie{"session", "one", "", "", {}, 0, false, false}});
  SetCookies({JarCookie{"session", "two", "/", "elsewhere.example", {}, 0, false, false},
              JarCookie{"lang", "en", "", "", {}, 0, false, false}});
  auto list = GetQuorVaneCookies();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "device_id");
  EXPECT_EQ(list[1].Name, "device_name");
  EXPECT_EQ(list[2].Name + "=" + list[2].Value, "session=two");
  EXPECT_EQ(list[3].Name + "=" + list[3].Value, "lang=en");
  // An expired cookie takes the old one out.
  SetCookies({JarCookie{"lang", "", "", "", std::chrono::system_clock::from_time_t(0), 0, false, false}});
  EXPECT_EQ(GetQuorVaneCookies().size(), 3u);
}

TEST_F(HttpClientTest, GatewayCertificateIsCheckedForTheVpnDomain) {
  int vpn = S().Listen("vpn");
  int iponly = S().Listen("iponly");
  struct Case {
    std::string vpn_domain;
    int port;
    bool ok;
  } cases[] = {
      {"vpn.quorvane.test", vpn, true},
      {"vpn.quorvane.test", iponly, false},
      {"", vpn, false},
      {"", iponly, false},
      {"other.quorvane.test", vpn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vpn_domain + " " + std::to_string(c.port));
    config::SetVPNDomain(c.vpn_domain);
    Reply r = Get(Bg(), CreateVpnHttpClient("127.0.0.1", c.port, 2), "/vpn/ping");
    EXPECT_EQ(r.ok(), c.ok) << r.err.Text();
    if (!c.ok) {
      EXPECT_EQ(r.err.Text(), Tr("http.certificate"));
    }
  }
  config::SetVPNDomain("");
}

TEST_F(HttpClientTest, GatewayClientLimitAndManagementCookies) {
  EXPECT_EQ(CreateVpnHttpClient("10.0.0.1", 443, 0).timeout, 10s);
  EXPECT_EQ(CreateVpnHttpClient("10.0.0.1", 443, -5).timeout, 10s);
  EXPECT_EQ(CreateVpnHttpClient("10.0.0.1", 443, 2).timeout, 2s);
  EXPECT_EQ(CreateVpnHttpClient("[::1]", 8443, 2).baseUrl, "https://[::1]:8443");
  SetCookies({JarCookie{"session", "abc", "", "", {}, 0, false, false}});
  HttpClient c = CreateVpnHttpClient("10.0.0.1", 443, 2);
  ASSERT_EQ(c.cookies.size(), 3u);
  EXPECT_EQ(c.cookies[2], (std::pair<std::string, std::string>{"session", "abc"}));
  for (const auto& [k, v] : c.headers) EXPECT_NE(k, "csrf-token");
}

TEST_F(HttpClientTest, UploadSendsFieldsAndFileAndRefusesAnUnreadableFile) {
  std::string path = box_->root + "/upload.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string("\0\x01zip", 5);
  }
  ASSERT_TRUE(Upload(Bg(), CreateQuorVaneHttpClient(), "/api/up", path, {{"type", 3}, {"success", true}, {"info", "i"}}).ok());
  json rec = S().Records("/api/up").at(0);
  std::string body = helper::Base64Decode(rec["body"].get<std::string>()).value_or("");
  EXPECT_NE(Header(rec, "content-type").get<std::string>().find("multipart/form-data"), std::string::npos);
  EXPECT_NE(body.find("name=\"type\"\r\n\r\n3\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"success\"\r\n\r\ntrue\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"file\"; filename=\"upload.bin\""), std::string::npos);
  EXPECT_NE(body.find(std::string("\0\x01zip", 5)), std::string::npos);

  Reply r = Upload(Bg(), CreateQuorVaneHttpClient(), "/api/up", box_->root + "/missing.zip", {});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.err.Text().find("read file error"), std::string::npos);
  EXPECT_EQ(S().Records("/api/up").size(), 1u);
}

TEST_F(HttpClientTest, NetErrorTable) {
  // By the failure's code, kept through wrapping; the text plays no part.
  struct Case {
    std::string in;
    int code;
    std::string key;
  } cases[] = {
      {"Get \"x\": net/http: TLS handshake timeout", static_cast<int>(Failure::kTimeout), "http.timeout"},
      {"dial tcp: connect: network is unreachable", static_cast<int>(Failure::kUnreachable), "http.unreachable"},
      {"dial tcp: connect: no route to host", static_cast<int>(Failure::kNoRoute), "http.noroute"},
      {"dial tcp: lookup x: no such host", static_cast<int>(Failure::kNameLookup), "http.dns.error"},
      {"read: connection reset by peer", static_cast<int>(Failure::kReset), "http.reset"},
      {"x509: certificate signed by unknown authority", static_cast<int>(Failure::kCertificate), "http.certificate"},
      {"EOF", static_cast<int>(Failure::kOther), "http.failed"},
      {"Get \"x\": context canceled", static_cast<int>(Failure::kCancelled), "http.failed"},
      {"a text that says timeout and certificate", 0, "http.failed"},
      {"an errno that is no failure kind", ETIMEDOUT, "http.failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetError(Error(c.in, c.code)).Text(), Tr(c.key)) << c.in;
    EXPECT_EQ(NetError(Error(c.in, c.code).Wrap("outer")).Text(), Tr(c.key)) << c.in;
  }
  EXPECT_TRUE(NetError(Error()).ok());
}

using Silent = testkit::SilentListener;

TEST_F(HttpClientTest, CancelledContextEndsARequestThatNeverGetsAnAnswer) {
  Silent silent;
  ASSERT_GT(silent.port, 0);
  config::SetDomain("https://localhost:" + std::to_string(silent.port));
  Timings t;  // limits far beyond the test's own: only the context can end it
  t.connect = t.tls_handshake = t.request = std::chrono::hours(1);
  Context ctx = Context::Background().Child();
  Reply r;
  std::atomic<bool> done{false};
  Thread request("pending-request", [&] {
    r = Get(ctx, Limited(t), "/api/t");
    done = true;
  });
  ASSERT_TRUE(silent.WaitForClient(60s));
  EXPECT_FALSE(done.load());
  ctx.Cancel();
  request.Join();
  EXPECT_FALSE(r.resp.has_value());
  EXPECT_EQ(r.err.Text(), Tr("http.failed"));

  // A context cancelled before the request sends nothing.
  auto res = Do(ctx, Limited(t), RawRequest{"GET", "https://localhost:" + std::to_string(silent.port) + "/x", "", "", {}});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Code(), static_cast<int>(Failure::kCancelled));
  EXPECT_EQ(res.error().Text(), "Get \"https://localhost:" + std::to_string(silent.port) + "/x\": context canceled");
}

TEST(CookieJar, DomainPathSecureAndPublicSuffixRules) {
  CookieJar jar;
  auto set = [&](const std::string& url, const std::string& header) { jar.SetCookies(url, {*ParseSetCookie(header)}); };
  set("https://www.example.co.uk/a/b", "host=1");
  set("https://www.example.co.uk/", "dom=2; Domain=example.co.uk; Path=/");
  set("https://www.example.co.uk/", "suffix=3; Domain=co.uk");
  set("https://www.example.co.uk/", "other=4; Domain=elsewhere.com");
  set("https://www.example.co.uk/", "sec=5; Secure; Path=/");
  set("https://10.0.0.1/", "ipdom=6; Domain=0.0.1");
  auto names = [&](const std::string& url) {
    std::string out;
    for (const auto& [n, v] : jar.Cookies(url)) out += n + "=" + v + ";";
    return out;
  };
  EXPECT_EQ(names("https://www.example.co.uk/a/x"), "host=1;dom=2;sec=5;");
  EXPECT_EQ(names("https://shop.example.co.uk/"), "dom=2;");
  EXPECT_EQ(names("http://www.example.co.uk/"), "dom=2;");
  EXPECT_EQ(names("https://www.example.co.uk/"), "dom=2;sec=5;");
  EXPECT_EQ(names("https://x.co.uk/"), "");
  EXPECT_EQ(names("https://10.0.0.1/"), "");
  set("https://www.example.co.uk/", "dom=gone; Domain=example.co.uk; Max-Age=0");
  EXPECT_EQ(names("https://shop.example.co.uk/"), "");
  EXPECT_FALSE(ParseSetCookie("=novalue").has_value());
  auto c = ParseSetCookie("a=\"quoted\"; expires=Wed, 21 Oct 2015 07:28:00 GMT; HttpOnly");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->value, "quoted");
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*c->expires), 1445412480);
  EXPECT_EQ(c->same_site, 0);
  for (auto [header, mode] : {std::pair{"a=1; SameSite=Lax", 2}, std::pair{"a=1; samesite=STRICT", 3},
                              std::pair{"a=1; SameSite=None; Secure", 4}, std::pair{"a=1; SameSite=odd", 1},
                              std::pair{"a=1; SameSite", 1}})
    EXPECT_EQ(ParseSetCookie(header)->same_site, mode) << header;
}

TEST(QueryAndCookieText, GoForms) {
  EXPECT_EQ(QueryEscape("Alice's Mac+Book/é"), "Alice%27s+Mac%2BBook%2F%C3%A9");
  EXPECT_EQ(CookiePairText("n", "a b"), "n=\"a b\"");
  EXPECT_EQ(CookiePairText("n", "x\";\\\x01y"), "n=xy");
  EXPECT_EQ(EncodeQuery({{"B", "2"}, {"a", 1.5}, {"c", {{"k", true}}}}), "a=1.5&b=2&c=%7B%22k%22%3Atrue%7D");
}

}  // namespace
}  // namespace qv::net
