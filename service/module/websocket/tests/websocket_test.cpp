// The push channel against the stand-in server's websocket endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "qv/config/config.h"
#include "qv/net/sandbox.h"
#include "qv/websocket/websocket.h"

namespace qv::websocket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class WebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = &net::testing::SharedSandbox();
    ASSERT_TRUE(box_->server->ok());
    box_->Reset();
    Timings t;
    t.handshake = 2s;
    t.read_deadline = 600ms;
    t.ping_interval = 200ms;
    t.reconnect = 200ms;
    t.close_wait = 1s;
    SetTimingsForTest(t);
  }
  void TearDown() override { SetTimingsForTest({}); }
  mgmtserver::StandIn& S() { return *box_->server; }

  std::unique_ptr<SocketIF> Connected() {
    auto c = NewClient("/api/ws/socket");
    c->RegisterCallback("notify_info", [this](const std::string& p) {
      std::lock_guard lock(mu_);
      payloads_.push_back(p);
      return Error();
    });
    c->Start();
    EXPECT_TRUE(mgmtserver::StandIn::WaitFor([&] { return c->IsConnected(); }, 5s));
    return c;
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  // Text frames the server received, in order.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& r : S().WsRecords())
      if (r["kind"] == "text") out.push_back(r["data"]);
    return out;
  }
  size_t Upgrades() { return S().Records("/api/ws/socket").size(); }
  static std::string Push(const std::string& id, const std::string& action, const json& data) {
    return json{{"id", id}, {"action", action}, {"data", data}}.dump();
  }

  net::testing::Sandbox* box_ = nullptr;
  std::mutex mu_;  // guards payloads_
  std::vector<std::string> payloads_;
};

std::string Ack(const std::string& id) { return "{\"id\":\"" + id + "\",\"action\":\"message_received\",\"data\":\"\"}\n"; }

TEST_F(WebsocketTest, UrlQueryCookiesAndOrigin) {
  std::string base = S().BaseURL();
  config::SetDomain(base + "/");
  auto c = Connected();
  json rec = S().Records("/api/ws/socket").at(0);
  EXPECT_EQ(rec["query"].get<std::string>().rfind("app_version=2.0.10&brand=Apple&build_number=1159&language=", 0), 0u);
  std::string origin, cookie;
  for (const auto& h : rec["headers"]) {
    if (h[0] == "Origin") origin = h[1];
    if (h[0] == "Cookie") cookie = h[1];
  }
  EXPECT_EQ(origin, base);
  EXPECT_EQ(cookie.rfind("device_id=" + config::Share().DeviceId + "; device_name=", 0), 0u);
}

TEST_F(WebsocketTest, PushAcknowledgeAndDropRepeatsAlsoAcrossReconnectsAndClients) {
  auto c = Connected();
  std::string m = Push("dup-1", "notify_info", "{\"title\":\"hi\"}");
  ASSERT_EQ(S().Push(m), 1);
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Payloads().size() == 1; }, 5s));
  EXPECT_EQ(Payloads()[0], "{\"title\":\"hi\"}");
  S().Push(m);
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Texts().size() == 2; }, 5s));
  EXPECT_EQ(Texts(), (std::vector<std::string>{Ack("dup-1"), Ack("dup-1")}));

  (void)S().Command({{"op", "ws_drop"}});
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Upgrades() == 2 && c->IsConnected(); }, 5s));
  S().Push(m);
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Texts().size() == 3; }, 5s));
  c.reset();
  auto other = Connected();
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return S().Command({{"op", "ws_conns"}})["conns"].size() == 1; }, 5s));
  S().Push(m);
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Texts().size() == 4; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Payloads().size(), 1u);
}

TEST_F(WebsocketTest, MessagesThatAreNotDelivered) {
  auto c = Connected();
  S().Push(Push("obj-1", "notify_info", {{"a", 1}}));    // data not a string: dropped, no ack
  S().Push(Push("ack-1", "message_received", ""));       // the server's own ack: ignored
  S().Push("not json at all");
  S().Push(Push("unk-1", "no_such_action", "x"));        // acknowledged only
  S().Push(Push("", "notify_info", "first"));            // no id: delivered each time
  S().Push(Push("", "notify_info", "second"));
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Payloads().size() == 2 && Texts().size() == 3; }, 5s));
  std::this_thread::sleep_for(100ms);
  auto texts = Texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{Ack(""), Ack(""), Ack("unk-1")}));
  auto p = Payloads();
  std::sort(p.begin(), p.end());
  EXPECT_EQ(p, (std::vector<std::string>{"first", "second"}));
}

TEST_F(WebsocketTest, ServerThatStopsAnsweringPingsIsLeftAndRedialled) {
  (void)S().Command({{"op", "ws_config"}, {"pong", false}});
  auto c = Connected();
  // read deadline 600 ms, pause 200 ms: a second upgrade within a few seconds.
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Upgrades() >= 2; }, 5s));
  size_t pings = 0;
  for (const auto& r : S().WsRecords()) pings += r["kind"] == "ping";
  EXPECT_GE(pings, 2u);
  (void)S().Command({{"op", "ws_config"}, {"pong", true}});
}

TEST_F(WebsocketTest, RealTimingsRedialAboutTwentySecondsAfterTheLastPong) {
  if (!std::getenv("QV_SLOW_TESTS")) GTEST_SKIP() << "set QV_SLOW_TESTS=1 for the real 15 s + 5 s timings";
  SetTimingsForTest({});
  (void)S().Command({{"op", "ws_config"}, {"pong", false}});
  auto c = Connected();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Upgrades() >= 2; }, 40s));
  auto gap = std::chrono::steady_clock::now() - start;
  EXPECT_GE(gap, 19s);
  EXPECT_LE(gap, 30s);
  (void)S().Command({{"op", "ws_config"}, {"pong", true}});
}

TEST_F(WebsocketTest, PongsKeepAQuietConnectionOpen) {
  auto c = Connected();
  std::this_thread::sleep_for(1500ms);  // more than twice the read deadline
  EXPECT_EQ(Upgrades(), 1u);
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(WebsocketTest, RefusalWithALogoutAnswerEndsTheLoop) {
  (void)S().Command({{"op", "ws_config"}, {"refuse", {{"status", 401}, {"body", {{"code", 401}, {"action", "logout"}}}}}});
  auto c = NewClient("/api/ws/socket");
  c->Start();
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Upgrades() == 1; }, 5s));
  std::this_thread::sleep_for(700ms);  // three pauses
  EXPECT_EQ(Upgrades(), 1u);
  EXPECT_FALSE(c->IsConnected());
  auto start = std::chrono::steady_clock::now();
  c->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // the loop had ended

  (void)S().Command({{"op", "ws_config"}, {"refuse", {{"status", 401}, {"body", {{"code", 401}, {"action", "toast"}}}}}});
  auto again = NewClient("/api/ws/socket");
  again->Start();
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Upgrades() >= 3; }, 5s));
  again->Close();
  (void)S().Command({{"op", "ws_config"}, {"refuse", nullptr}});
}

TEST_F(WebsocketTest, CloseSendsNormalClosureOnce) {
  auto c = Connected();
  c->Close();
  EXPECT_FALSE(c->IsConnected());
  json closes = json::array();
  for (const auto& r : S().WsRecords())
    if (r["kind"] == "close") closes.push_back(r);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["code"], 1000);
  c->Close();
  EXPECT_EQ(Upgrades(), 1u);
  EXPECT_EQ(c->Send(Msg{"1", "x", ""}).Text(), "websocket not connected");
}

TEST_F(WebsocketTest, HugeFrameEndsTheConnectionNotTheService) {
  auto c = Connected();
  (void)S().Command({{"op", "ws_big"}, {"size", 100 << 20}});
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Upgrades() >= 2 && c->IsConnected(); }, 10s));
  std::string m = Push("after-big", "notify_info", "ok");
  S().Push(m);
  ASSERT_TRUE(mgmtserver::StandIn::WaitFor([&] { return Payloads().size() == 1; }, 5s));
}

TEST_F(WebsocketTest, UnreachableServerIsRetriedUntilClosed) {
  config::SetDomain("https://localhost:1");
  auto c = NewClient("/api/ws/socket");
  c->Start();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(c->IsConnected());
  c->Close();
  config::SetDomain("");
  auto empty = NewClient("/api/ws/socket");
  empty->Start();
  std::this_thread::sleep_for(100ms);
  empty->Close();
}

TEST(WebsocketMsg, DecodeAndEncode) {
  auto m = DecodeMsg(R"({"ID":"1","Action":"a","data":"x","other":5})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ID + m->Action + m->Data, "1ax");
  EXPECT_FALSE(DecodeMsg(R"({"id":1})").ok());
  EXPECT_FALSE(DecodeMsg("[]").ok());
  EXPECT_FALSE(DecodeMsg(std::string(10000, '{')).ok());
  EXPECT_EQ(EncodeMsg({"i", "message_received", ""}), "{\"id\":\"i\",\"action\":\"message_received\",\"data\":\"\"}\n");
}

TEST(WebsocketIds, BoundedMemoryAndEmptyIdsNeverRemembered) {
  EXPECT_TRUE(RememberId(""));
  EXPECT_TRUE(RememberId(""));
  EXPECT_TRUE(RememberId("bounded-0"));
  EXPECT_FALSE(RememberId("bounded-0"));
  for (size_t i = 1; i <= kSeenIdsLimit; i++) (void)RememberId("bounded-" + std::to_string(i));
  EXPECT_TRUE(RememberId("bounded-0"));  // the oldest went out
}

}  // namespace
}  // namespace qv::websocket
