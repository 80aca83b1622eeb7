// The push channel against the stand-in server's websocket endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "qv/clock.h"
#include "qv/config/config.h"
#include "qv/net/sandbox.h"
#include "qv/websocket/websocket.h"

namespace qv::websocket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A TCP listener of the test's own that accepts and never speaks.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  std::vector<int> conns;

  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~SilentListener() {
    for (int c : conns) ::close(c);
    ::close(fd);
  }
  // The next connection within the limit; -1 when none came.
  int Accept(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) conns.push_back(c);
    return c;
  }
  // True once the client closed its end (what it sent is read and dropped).
  static bool ClosedByPeer(int c, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
};

// Waits for events only: each limit is a safety net, ten times and more what
// a quiet machine takes.
constexpr auto kEvent = 10s;

// Clients run on the test's clock with the documented timings: the test
// moves the clock past each deadline it wants to see run out, and only then.
class WebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = &net::testing::SharedSandbox();
    ASSERT_TRUE(box_->server->ok());
    box_->Reset();
  }
  mgmtserver::StandIn& S() { return *box_->server; }
  static bool WaitFor(const std::function<bool()>& done) { return mgmtserver::StandIn::WaitFor(done, kEvent); }

  std::unique_ptr<SocketIF> OnClock() { return NewClient("/api/ws/socket", Options{clock_, timings_, {}}); }
  std::unique_ptr<SocketIF> Connected() {
    auto c = OnClock();
    c->RegisterCallback("notify_info", [this](const std::string& p) {
      std::lock_guard lock(mu_);
      payloads_.push_back(p);
      return Error();
    });
    c->Start();
    EXPECT_TRUE(WaitFor([&] { return c->IsConnected(); }));
    return c;
  }
  // After a connection ended, the pause before the next attempt runs out.
  // Once the connection is gone its clock thread is too, so the one sleeper
  // is the loop's pause.
  void PassReconnectPause(SocketIF& c) {
    ASSERT_TRUE(WaitFor([&] { return !c.IsConnected(); }));
    ASSERT_TRUE(clock_.WaitForSleepers(1, kEvent));
    clock_.Advance(timings_.reconnect);
  }
  // Moves the clock a step at a time until cond holds: a move that comes
  // before the loop's pause has begun (another thread may be the sleeper
  // seen) is lost, so more than one may be needed.
  bool AdvanceUntil(const std::function<bool()>& cond, std::chrono::nanoseconds step) {
    for (int i = 0; i < 20; i++) {
      if (!clock_.WaitForSleepers(1, kEvent)) return false;
      clock_.Advance(step);
      if (mgmtserver::StandIn::WaitFor(cond, 1s)) return true;
    }
    return false;
  }
  // Returns once the client has read every frame the server sent before:
  // the server pings and sees the answer, and frames are read in order. A
  // ping from the server is no sign of life to the client, so this moves
  // none of its deadlines.
  void Sync() {
    std::string tag = "sync-" + std::to_string(++syncs_);
    ASSERT_EQ(S().Command({{"op", "ws_ping"}, {"data", tag}})["sent"], 1);
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& r : S().WsRecords())
        if (r["kind"] == "pong" && r["data"] == tag) return true;
      return false;
    }));
  }
  size_t Frames(const std::string& kind) {
    size_t n = 0;
    for (const auto& r : S().WsRecords()) n += r["kind"] == kind;
    return n;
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

  ManualClock clock_;
  const Timings timings_;  // the documented ones
  net::testing::Sandbox* box_ = nullptr;
  int syncs_ = 0;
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

// The target comes from the options when given: base URL, query and cookie
// as they stand (the server is still checked as the management server).
TEST_F(WebsocketTest, TargetFromTheOptions) {
  Options o{clock_, timings_, [this] { return Target{S().BaseURL() + "/x", "a=1&b=2", "k=v"}; }};
  auto c = NewClient("/api/ws/socket", o);
  c->Start();
  ASSERT_TRUE(WaitFor([&] { return c->IsConnected(); }));
  json rec = S().Records("/api/ws/socket").at(0);
  EXPECT_EQ(rec["query"], "a=1&b=2");
  std::string cookie;
  for (const auto& h : rec["headers"])
    if (h[0] == "Cookie") cookie = h[1];
  EXPECT_EQ(cookie, "k=v");
}

TEST_F(WebsocketTest, PushAcknowledgeAndDropRepeatsAlsoAcrossReconnectsAndClients) {
  auto c = Connected();
  static int run = 0;  // the handled ids are the process's: each run of the test takes a new one
  const std::string id = "dup-" + std::to_string(run++);
  std::string m = Push(id, "notify_info", "{\"title\":\"hi\"}");
  ASSERT_EQ(S().Push(m), 1);
  ASSERT_TRUE(WaitFor([&] { return Payloads().size() == 1; }));
  EXPECT_EQ(Payloads()[0], "{\"title\":\"hi\"}");
  S().Push(m);
  ASSERT_TRUE(WaitFor([&] { return Texts().size() == 2; }));
  EXPECT_EQ(Texts(), (std::vector<std::string>{Ack(id), Ack(id)}));

  (void)S().Command({{"op", "ws_drop"}});
  ASSERT_NO_FATAL_FAILURE(PassReconnectPause(*c));
  ASSERT_TRUE(WaitFor([&] { return Upgrades() == 2 && c->IsConnected(); }));
  S().Push(m);
  ASSERT_TRUE(WaitFor([&] { return Texts().size() == 3; }));
  c.reset();
  auto other = Connected();
  ASSERT_TRUE(WaitFor([&] { return S().Command({{"op", "ws_conns"}})["conns"].size() == 1; }));
  S().Push(m);
  ASSERT_TRUE(WaitFor([&] { return Texts().size() == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Payloads().size(), 1u);
}

TEST_F(WebsocketTest, MessagesThatAreNotDelivered) {
  auto c = Connected();
  S().Push(Push("obj-1", "notify_info", {{"a", 1}}));    // data not a string: dropped, no ack
  S().Push(Push("ack-1", "message_received", ""));       // the server's own ack: ignored
  S().Push("not json at all");
  S().Push(Push("unk-1", "no_such_action", "x"));        // acknowledged only
  S().Push(Push("", "notify_info", "first"));            // no id: an id like any other, so a repeat is dropped
  S().Push(Push("", "notify_info", "second"));
  ASSERT_TRUE(WaitFor([&] { return Texts().size() == 3; }));
  std::this_thread::sleep_for(100ms);
  auto texts = Texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{Ack(""), Ack(""), Ack("unk-1")}));
  // At most one of the two (none when an earlier test of this process
  // already handled the empty id).
  EXPECT_LE(Payloads().size(), 1u);
}

// A ping every 10 s; with no answer the connection ends when the read
// deadline (15 s) runs out, and the next one follows the 5 s pause.
TEST_F(WebsocketTest, ServerThatStopsAnsweringPingsIsLeftAndRedialled) {
  (void)S().Command({{"op", "ws_config"}, {"pong", false}});
  auto c = Connected();
  clock_.Advance(timings_.ping_interval);
  ASSERT_TRUE(WaitFor([&] { return Frames("ping") == 1; }));
  clock_.Advance(timings_.read_deadline - timings_.ping_interval);
  ASSERT_NO_FATAL_FAILURE(PassReconnectPause(*c));
  ASSERT_TRUE(WaitFor([&] { return Upgrades() == 2 && c->IsConnected(); }));
  (void)S().Command({{"op", "ws_config"}, {"pong", true}});
}

// The last pong at 10 s: still there at 20 s, gone at 25 s (its read
// deadline), the next upgrade at 30 s, twenty seconds after that pong.
TEST_F(WebsocketTest, RealTimingsRedialAboutTwentySecondsAfterTheLastPong) {
  auto c = Connected();
  clock_.Advance(10s);
  ASSERT_TRUE(WaitFor([&] { return Frames("ping") == 1; }));
  ASSERT_NO_FATAL_FAILURE(Sync());  // its pong is in
  (void)S().Command({{"op", "ws_config"}, {"pong", false}});
  clock_.Advance(10s);
  ASSERT_TRUE(WaitFor([&] { return Frames("ping") == 2; }));
  ASSERT_NO_FATAL_FAILURE(Sync());
  EXPECT_TRUE(c->IsConnected());
  clock_.Advance(5s);
  ASSERT_NO_FATAL_FAILURE(PassReconnectPause(*c));
  ASSERT_TRUE(WaitFor([&] { return Upgrades() == 2 && c->IsConnected(); }));
  (void)S().Command({{"op", "ws_config"}, {"pong", true}});
}

// Three pings answered over 30 s, twice the read deadline, and not a message:
// the pongs alone keep the connection.
TEST_F(WebsocketTest, PongsKeepAQuietConnectionOpen) {
  auto c = Connected();
  for (size_t i = 1; i <= 3; i++) {
    clock_.Advance(timings_.ping_interval);
    ASSERT_TRUE(WaitFor([&] { return Frames("ping") == i; })) << i;
    ASSERT_NO_FATAL_FAILURE(Sync());
  }
  EXPECT_EQ(Upgrades(), 1u);
  EXPECT_TRUE(c->IsConnected());
  EXPECT_TRUE(Texts().empty());
}

TEST_F(WebsocketTest, RefusalWithALogoutAnswerEndsTheLoop) {
  (void)S().Command({{"op", "ws_config"}, {"refuse", {{"status", 401}, {"body", {{"code", 401}, {"action", "logout"}}}}}});
  auto c = OnClock();
  c->Start();
  ASSERT_TRUE(WaitFor([&] { return Upgrades() == 1; }));
  clock_.Advance(timings_.reconnect * 3);  // three pauses: a loop still running would dial again
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Upgrades(), 1u);
  EXPECT_FALSE(c->IsConnected());
  // Close waits for the loop on the clock: the loop has ended, so it returns
  // with the clock standing still.
  auto closed = std::async(std::launch::async, [&] { c->Close(); });
  EXPECT_EQ(closed.wait_for(kEvent), std::future_status::ready) << "Close waited for a loop that had ended";
  if (closed.wait_for(0s) != std::future_status::ready) clock_.Advance(timings_.close_wait);
  closed.get();

  (void)S().Command({{"op", "ws_config"}, {"refuse", {{"status", 401}, {"body", {{"code", 401}, {"action", "toast"}}}}}});
  auto again = OnClock();
  again->Start();
  ASSERT_TRUE(WaitFor([&] { return Upgrades() == 2; }));
  // A refusal of another kind: the pause, then the next upgrade.
  ASSERT_TRUE(AdvanceUntil([&] { return Upgrades() >= 3; }, timings_.reconnect));
  again->Close();
  (void)S().Command({{"op", "ws_config"}, {"refuse", nullptr}});
}

// A client never started has no loop to wait for: Close waits its whole
// limit on the clock, then returns.
TEST_F(WebsocketTest, CloseOfAClientNeverStartedWaitsItsLimit) {
  auto c = OnClock();
  auto closed = std::async(std::launch::async, [&] { c->Close(); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, kEvent));
  EXPECT_NE(closed.wait_for(0s), std::future_status::ready);
  clock_.Advance(timings_.close_wait);
  EXPECT_EQ(closed.wait_for(kEvent), std::future_status::ready);
  closed.get();
  c->Close();  // a second Close only logs
  EXPECT_EQ(Upgrades(), 0u);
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
  // The frame is refused at its header; the server streams on instead of
  // answering the close, so the read deadline ends the connection.
  clock_.Advance(timings_.read_deadline);
  ASSERT_NO_FATAL_FAILURE(PassReconnectPause(*c));
  ASSERT_TRUE(WaitFor([&] { return Upgrades() >= 2 && c->IsConnected(); }));
  static int run = 0;  // a new id for each run of the test in this process
  std::string m = Push("after-big-" + std::to_string(run++), "notify_info", "ok");
  S().Push(m);
  ASSERT_TRUE(WaitFor([&] { return Payloads().size() == 1; }));
}

// A server that accepts and never speaks: the handshake limit (10 s on the
// clock) ends the attempt, which closes its connection, and the pause leads
// to the next one.
TEST_F(WebsocketTest, SilentServerIsLeftAtTheHandshakeLimitAndRedialled) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  Options o{clock_, timings_, [&] { return Target{"https://127.0.0.1:" + std::to_string(silent.port), "", ""}; }};
  auto c = NewClient("/api/ws/socket", o);
  c->Start();
  int first = silent.Accept(kEvent);
  ASSERT_GE(first, 0);
  // The attempt is under way: its clock thread sleeps, the limit armed.
  ASSERT_TRUE(clock_.WaitForSleepers(1, kEvent));
  clock_.Advance(timings_.handshake);
  EXPECT_TRUE(SilentListener::ClosedByPeer(first, kEvent));
  EXPECT_TRUE(AdvanceUntil([&] { return silent.Accept(0ms) >= 0; }, timings_.reconnect));
  EXPECT_FALSE(c->IsConnected());
  c->Close();
}

TEST_F(WebsocketTest, UnreachableServerIsRetriedUntilClosed) {
  config::SetDomain("https://localhost:1");
  auto c = OnClock();
  c->Start();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(c->IsConnected());
  c->Close();
  config::SetDomain("");
  auto empty = OnClock();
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

TEST(WebsocketIds, BoundedMemoryAndTheEmptyIdRemembered) {
  // The empty id is remembered like any other (an earlier run of this
  // process may have remembered it already).
  (void)RememberId("");
  EXPECT_FALSE(RememberId(""));
  static int run = 0;  // the ids are the process's: each run of the test takes new ones
  const std::string prefix = "bounded-" + std::to_string(run++) + "-";
  EXPECT_TRUE(RememberId(prefix + "0"));
  EXPECT_FALSE(RememberId(prefix + "0"));
  for (size_t i = 1; i <= kSeenIdsLimit; i++) (void)RememberId(prefix + std::to_string(i));
  EXPECT_TRUE(RememberId(prefix + "0"));  // the oldest went out
}

}  // namespace
}  // namespace qv::websocket
