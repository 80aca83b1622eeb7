#include "qv/listener/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qv/thread.h"
#include "qv/testkit/eventually.h"

namespace qv::listener {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;

// A loopback listener, a wake descriptor and the loop on a thread of its own.
class AcceptLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_, 512), 0);
    socklen_t len = sizeof addr_;
    ASSERT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr_), &len), 0);
  }
  void TearDown() override {
    Stop();
    for (int fd : admitted_) ::close(fd);
    ::close(listen_);
  }
  void Start(Backoff backoff = {}) {
    AcceptLoop loop{.listenFd = listen_,
                    .wakeFd = wake_.Fd(),
                    .backoff = backoff,
                    .admit =
                        [this](int conn, const sockaddr_storage& peer) {
                          // Held until the test ends: the loop hands over ownership.
                          if (peer.ss_family == AF_INET) admitted_.push_back(conn);
                          count_++;
                        },
                    .pausing = [this](const Error& why) {
                      why_ = why.Text();  // read once pausing_ shows it
                      pausing_++;
                    }};
    thread_ = Thread("accept-test", [this, loop] {
      result_ = loop.Run();
      ended_ = true;
    });
  }
  void Stop() {
    wake_.Wake();
    thread_.Join();
  }
  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int listen_ = -1;
  Waker wake_;
  sockaddr_in addr_{};
  std::vector<int> admitted_;  // written by the loop's thread until Stop
  std::atomic<int> count_{0}, pausing_{0};
  std::atomic<bool> ended_{false};
  std::string why_;
  Error result_ = Error("not run");
  Thread thread_;
};

TEST_F(AcceptLoopTest, HandsOverEachConnectionAndEndsWhenWoken) {
  Start();
  std::vector<int> clients;
  for (int i = 0; i < 3; i++) clients.push_back(Connect());
  EXPECT_TRUE(Eventually([&] { return count_ == 3; }));
  Stop();
  EXPECT_TRUE(result_.ok()) << result_.Text();
  EXPECT_EQ(admitted_.size(), 3u);
  for (int fd : admitted_) EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  for (int fd : clients) ::close(fd);
}

// A listener that cannot accept any more ends the loop with why, instead
// of a loop that polls it for ever and serves nothing.
TEST_F(AcceptLoopTest, BrokenListenerEndsTheLoop) {
  Start();
  ASSERT_EQ(::shutdown(listen_, SHUT_RDWR), 0);
  EXPECT_TRUE(Eventually([&] { return ended_.load(); }));
  Stop();
  EXPECT_EQ(result_.Text(), "accept: invalid argument");
}

// With the descriptor table full, waiting connections are shed (their
// clients see the close) and the loop says once that it pauses; once
// descriptors return, it admits again.
TEST_F(AcceptLoopTest, FullDescriptorTableShedsAndPausesThenRecovers) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open = 0;
  for (int fd = 0; fd < 4096; fd++) open += ::fcntl(fd, F_GETFD) >= 0;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open) + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // More connections wait in the queue than there are descriptors left to
  // accept them with.
  std::vector<int> clients;
  for (int i = 0; i < 30; i++) {
    int fd = Connect();
    if (fd < 0) break;
    clients.push_back(fd);
  }
  Start({.first = 5ms, .max = 20ms});
  bool paused = Eventually([&] { return pausing_ > 0; });
  // A shed client reads the end of its connection.
  bool shed = Eventually([&] {
    for (int fd : clients) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) return true;
    }
    return false;
  });
  // Counted while descriptors are still out: once the clients close, the
  // loop may admit a few waiting connections with the freed ones and run out
  // again, which is a new pause.
  const int pauses = pausing_;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(paused);
  EXPECT_TRUE(shed);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(why_, "accept: too many open files");
  int before = count_;
  int late = Connect();
  EXPECT_TRUE(Eventually([&] { return count_ > before; }));
  ::close(late);
}

}  // namespace
}  // namespace qv::listener
