#include "qv/server/token_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "qv/thread.h"

namespace qv::server {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct Recorder {
  std::atomic<int> logouts{0};
  std::vector<std::string> stored;
  std::mutex mu;

  TokenCheckHooks Hooks() {
    TokenCheckHooks h;
    h.set_username = [this](const std::string& u) {
      std::lock_guard lock(mu);
      stored.push_back(u);
    };
    h.logout = [this] { logouts++; };
    h.peer_uid = [](const std::string&) -> std::optional<uid_t> { return 0; };
    return h;
  }
};

Metadata Md(std::initializer_list<std::pair<const std::string, std::string>> kv) { return Metadata(kv); }

TEST(TokenCheck, KeyMustBeContainedInJoinedToken) {
  Recorder r;
  TokenCheck c(r.Hooks());
  c.Init(kKey, "alice");
  struct Case {
    Metadata md;
    bool ok;
  } cases[] = {
      {Md({{"quorvane-user", "alice"}, {"quorvane-token", kKey}}), true},
      {Md({{"quorvane-user", "alice"}, {"quorvane-token", std::string("xx") + kKey + "yy"}}), true},
      // values of one key are joined with no separator
      {Md({{"quorvane-user", "alice"}, {"quorvane-token", "0123456789abcdef"}, {"quorvane-token", "0123456789abcdef"}}), true},
      {Md({{"quorvane-user", "alice"}, {"quorvane-token", "0123456789abcdef"}}), false},
      {Md({{"quorvane-token", kKey}}), false},
      {Md({{"quorvane-user", "alice"}}), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.Check(tc.md, "ipv4:127.0.0.1:1"), tc.ok);
  EXPECT_EQ(r.logouts, 0);
}

TEST(TokenCheck, UserRule) {
  Recorder r;
  TokenCheck c(r.Hooks());
  c.Init(kKey, "");
  // Fresh install: the first user is stored without a logout.
  ASSERT_TRUE(c.Check(Md({{"quorvane-user", "alice"}, {"quorvane-token", kKey}}), "p"));
  EXPECT_EQ(r.logouts, 0);
  // Another user: one logout, new name stored; the same user again: nothing.
  ASSERT_TRUE(c.Check(Md({{"quorvane-user", "bob"}, {"quorvane-token", kKey}}), "p"));
  ASSERT_TRUE(c.Check(Md({{"quorvane-user", "bob"}, {"quorvane-token", kKey}}), "p"));
  EXPECT_EQ(r.logouts, 1);
  // An empty user clears the name without logout; the next name sets it, again without.
  ASSERT_TRUE(c.Check(Md({{"quorvane-user", ""}, {"quorvane-token", kKey}}), "p"));
  ASSERT_TRUE(c.Check(Md({{"quorvane-user", "carol"}, {"quorvane-token", kKey}}), "p"));
  EXPECT_EQ(r.logouts, 1);
  EXPECT_EQ(r.stored, (std::vector<std::string>{"alice", "bob", "", "carol"}));
  // A refused call changes nothing.
  EXPECT_FALSE(c.Check(Md({{"quorvane-user", "mallory"}, {"quorvane-token", "bad"}}), "p"));
  EXPECT_EQ(c.CurrentUser(), "carol");
  EXPECT_EQ(r.logouts, 1);
}

TEST(TokenCheck, ConcurrentChangeLogsOutOnce) {
  Recorder r;
  TokenCheck c(r.Hooks());
  c.Init(kKey, "alice");
  {
    std::vector<Thread> ts;
    for (int i = 0; i < 50; i++)
      ts.emplace_back("caller", [&] { EXPECT_TRUE(c.Check(Md({{"quorvane-user", "bob"}, {"quorvane-token", kKey}}), "p")); });
  }
  EXPECT_EQ(r.logouts, 1);
  EXPECT_EQ(c.CurrentUser(), "bob");
}

TEST(TokenCheck, SocketOwnerMustBeRootOrTheConsoleUserItself) {
  Recorder r;
  auto hooks = r.Hooks();
  uid_t caller = 0;
  hooks.peer_uid = [&](const std::string&) -> std::optional<uid_t> {
    if (caller == 99) return std::nullopt;  // not found
    return caller;
  };
  hooks.user_name = [](uid_t uid) { return uid == 1000 ? "alice" : uid == 1001 ? "bob" : "root"; };
  hooks.console_user = [] { return std::string("alice"); };
  TokenCheck c(hooks);
  c.Init(kKey, "alice");
  auto call = [&](uid_t uid, const char* user) {
    caller = uid;
    return c.Check(Md({{"quorvane-user", user}, {"quorvane-token", kKey}}), "ipv4:127.0.0.1:1");
  };
  EXPECT_TRUE(call(1000, "alice"));   // the console user for itself
  EXPECT_FALSE(call(1000, "bob"));    // ... not for another user
  EXPECT_FALSE(call(1001, "bob"));    // not the console user
  EXPECT_FALSE(call(99, "alice"));    // owner unknown
  EXPECT_TRUE(call(0, "bob"));        // root speaks for anyone
  EXPECT_EQ(r.logouts, 1);
  EXPECT_EQ(c.CurrentUser(), "bob");
  // The same account rule, without a user, decides at accept.
  for (auto [uid, ok] : {std::pair<uid_t, bool>{0, true}, {1000, true}, {1001, false}, {99, false}}) {
    caller = uid;
    EXPECT_EQ(c.CallerMayConnect("ipv4:127.0.0.1:1"), ok) << uid;
  }
  // No way to find the owner: nobody gets in, not even with the key.
  TokenCheck bare({});
  bare.Init(kKey, "alice");
  EXPECT_FALSE(bare.CallerMayConnect("ipv4:127.0.0.1:1"));
  EXPECT_FALSE(bare.Check(Md({{"quorvane-user", "alice"}, {"quorvane-token", kKey}}), "ipv4:127.0.0.1:1"));
}

TEST(TokenCheck, Helpers) {
  EXPECT_EQ(PeerAddress("ipv4:127.0.0.1:5000"), "127.0.0.1:5000");
  EXPECT_EQ(PeerAddress("ipv6:[::1]:5000"), "[::1]:5000");
  ::setenv("QUORVANE_RPC_CONF", "/tmp/x.conf", 1);
  EXPECT_EQ(TokenFilePath("/base"), "/tmp/x.conf");
  ::setenv("QUORVANE_RPC_CONF", "", 1);
  EXPECT_EQ(TokenFilePath("/base"), "/base/rpc.conf");
  ::unsetenv("QUORVANE_RPC_CONF");
}

}  // namespace
}  // namespace qv::server
