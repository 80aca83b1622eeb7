// The front end's push channel and its reaction to a server-side logout,
// with a recording stand-in for the channel's client.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "qv/appmng/appmng.h"
#include "qv/quorvane/quorvane.h"
#include "qv/testkit/eventually.h"

namespace qv::quorvane {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;

struct Recorder {
  std::mutex mu;  // guards everything below
  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> callbacks;
  int started = 0, closed = 0, started_management = 0, stopped_management = 0, agent_logouts = 0;
  std::atomic<bool> connected{false};
  // Waits until the channel has been started n times in all.
  bool Started(int n) {
    return testkit::Eventually([&] {
      std::lock_guard lock(mu);
      return started == n;
    });
  }
};

class FakeSocket : public websocket::SocketIF {
 public:
  explicit FakeSocket(Recorder& r) : r_(r) {}
  void Close() override {
    std::lock_guard lock(r_.mu);
    r_.closed++;
  }
  bool IsConnected() override { return r_.connected; }
  void RegisterCallback(const std::string& action, websocket::MsgCallback) override { actions_.push_back(action); }
  Error Send(const websocket::Msg&) override { return Error(); }
  void Start() override {
    std::lock_guard lock(r_.mu);
    r_.started++;
    r_.callbacks.push_back(actions_);
  }

 private:
  Recorder& r_;
  std::vector<std::string> actions_;
};

FrontEndHooks Hooks(Recorder& r) {
  FrontEndHooks h;
  h.session.socket_recheck = 50ms;
  h.session.new_socket = [&r](const std::string& path) {
    std::lock_guard lock(r.mu);
    r.paths.push_back(path);
    return std::make_unique<FakeSocket>(r);
  };
  h.session.register_software_push = [](websocket::SocketIF& channel) {
    static appmng::AppMng holder;  // never started: registering needs no service
    holder.RegisterSoftwarePushHandler(channel);
  };
  h.session.stop_management = [&r] {
    std::lock_guard lock(r.mu);
    r.stopped_management++;
  };
  h.session.start_management = [&r] {
    std::lock_guard lock(r.mu);
    r.started_management++;
  };
  h.session.agent_user_token = [&r](bool logout) {
    std::lock_guard lock(r.mu);
    if (logout) r.agent_logouts++;
  };
  return h;
}

TEST(FrontEndPushChannel, StartedOnCreationWithBothActionsAndClosedOnClose) {
  Recorder r;
  auto q = CreatQuorVaneServer(Hooks(r));
  ASSERT_TRUE(r.Started(1));
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.paths, std::vector<std::string>{"/api/ws/socket"});
    EXPECT_EQ(r.callbacks[0], (std::vector<std::string>{"software_push", "notify_info"}));
  }
  q->Close();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.closed, 1);
}

TEST(FrontEndPushChannel, ConnectedClientIsKeptAndAnUnconnectedOneReplaced) {
  Recorder r;
  auto q = CreatQuorVaneServer(Hooks(r));
  ASSERT_TRUE(r.Started(1));
  r.connected = true;
  q->startWebSocket();
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.started, 1);
  }
  r.connected = false;
  q->startWebSocket();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.started, 2);
  EXPECT_EQ(r.closed, 1);
}

TEST(FrontEndPushChannel, ServerLogoutClosesTheChannelAndTellsTheAgent) {
  Recorder r;
  auto q = CreatQuorVaneServer(Hooks(r));
  ASSERT_TRUE(r.Started(1));
  EXPECT_TRUE(eventdispatcher::SharedDispatcher().DispatchEvent({nullptr, eventdispatcher::kActionLogout, {}}));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(r.mu);
    return r.agent_logouts == 1;
  }));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(r.stopped_management, 1);
}

TEST(FrontEndPushChannel, LoginAfterLogoutStartsTheServicesAgain) {
  Recorder r;
  auto q = CreatQuorVaneServer(Hooks(r));
  ASSERT_TRUE(r.Started(1));
  (void)q->DoLogout(nullptr);
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.stopped_management, 1);
    EXPECT_EQ(r.closed, 1);
  }
  ::server::CodeResponse reply;
  ASSERT_TRUE(q->Login(nullptr, {}, &reply).ok());
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.started_management, 2);  // at creation and at the login, before its reply
  }
  EXPECT_TRUE(r.Started(2));
  q->Close();
}

}  // namespace
}  // namespace qv::quorvane
