// The device's timer scheduler: deadline order, re-arming, stopping, and
// peers that share its one thread.
#include "qv/wireguard/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "data_fixture.h"
#include "device_access.h"
#include "handshake_fixture.h"
#include "process_threads.h"
#include "qv/wireguard/uapi.h"

namespace qv::wireguard::testing {
namespace {

using namespace std::chrono_literals;

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scheduler.Start("wg-timers-test").ok()); }

  // A timer that records its number when it runs.
  std::unique_ptr<Timer> Numbered(int n) {
    return std::make_unique<Timer>(scheduler, [this, n] {
      std::lock_guard l(mu);
      fired.push_back(n);
    });
  }
  std::vector<int> Fired() {
    std::lock_guard l(mu);
    return fired;
  }

  qv::ManualClock clock;
  TimerScheduler scheduler{clock};
  std::mutex mu;
  std::vector<int> fired;
};

// Timers armed out of order, some moved and some deleted, run once each in
// the order of their last deadline.
TEST_F(Scheduler, RunsInDeadlineOrderOncePerArming) {
  std::vector<std::unique_ptr<Timer>> timers;
  const int seconds[] = {7, 3, 9, 1, 4, 8, 2, 6, 5, 10};
  for (int i = 0; i < 10; ++i) {
    timers.push_back(Numbered(i));
    timers.back()->Mod(std::chrono::seconds(seconds[i]));
  }
  timers[0]->Mod(20s);  // 7 s -> 20 s
  timers[2]->Mod(500ms);  // 9 s -> 0.5 s, ahead of the sleeping thread's deadline
  timers[4]->Del();
  timers[9]->DelSync();
  EXPECT_EQ(scheduler.Armed(), 8u);
  EXPECT_FALSE(timers[4]->IsPending());
  EXPECT_EQ(timers[1]->Deadline(), clock.Mono() + 3s);

  for (int step = 0; step < 21; ++step) {
    clock.Advance(1s);
    // Everything due runs before the next step, so the order is the heap's.
    ASSERT_TRUE(Settles([&] {
      return std::none_of(timers.begin(), timers.end(), [&](auto& t) {
        auto due = t->Deadline();
        return due && *due <= clock.Mono();
      });
    }));
  }
  EXPECT_EQ(Fired(), (std::vector<int>{2, 3, 6, 1, 8, 7, 5, 0}));
  EXPECT_EQ(scheduler.Armed(), 0u);
  for (auto& t : timers) EXPECT_FALSE(t->IsPending());
}

// DelSync waits for an expiry that is running, unless called from inside it;
// ReleaseRunning lets a stopper go on while the expiry still works.
TEST_F(Scheduler, DelSyncWaitsForARunningExpiry) {
  std::atomic<int> finished{0};
  for (bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "running");
    std::promise<void> entered, leave;
    auto left = leave.get_future().share();
    std::unique_ptr<Timer> timer;
    timer = std::make_unique<Timer>(scheduler, [&] {
      timer->DelSync();  // from its own expiry: returns at once
      if (released) Timer::ReleaseRunning();
      entered.set_value();
      left.wait();
      ++finished;  // the last touch of this iteration's locals
    });
    timer->Mod(1s);
    clock.Advance(1s);
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] { timer->DelSync(); });
    if (released) {
      EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready) << "DelSync waited for a released expiry";
    } else {
      EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    }
    leave.set_value();
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(Settles([&] { return finished.load() == (released ? 2 : 1); }));
  }
}

// An expiry may hold the last reference to its timer's owner (as a peer's
// expiry holds its peer), so the timer is destroyed on the scheduler's thread
// inside its own run; timers may also outlive the scheduler, and Stop does not
// wait for far deadlines.
TEST_F(Scheduler, OwnersGoingAwayAndStop) {
  struct Owner {
    std::unique_ptr<Timer> timer;
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  std::promise<void> entered, dropped;
  auto droppedFuture = dropped.get_future().share();
  owner->timer = std::make_unique<Timer>(scheduler, [weak, &entered, droppedFuture] {
    auto self = weak.lock();
    entered.set_value();
    droppedFuture.wait();
  });
  owner->timer->Mod(1s);
  clock.Advance(1s);
  entered.get_future().wait();
  owner.reset();
  dropped.set_value();
  EXPECT_TRUE(Settles([&] { return weak.expired(); }));

  auto next = Numbered(1);  // the scheduler goes on after that
  next->Mod(1s);
  clock.Advance(1s);
  EXPECT_TRUE(Settles([&] { return Fired().size() == 1; }));

  auto late = Numbered(2);
  late->Mod(std::chrono::hours(1));
  auto stopped = std::async(std::launch::async, [&] { scheduler.Stop(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  clock.Advance(std::chrono::hours(2));
  late->Mod(1s);  // after Stop: kept, never run
  std::this_thread::sleep_for(20ms);
  late.reset();
  EXPECT_EQ(Fired(), std::vector<int>{1});
}

// 200 running peers, each with its timers armed, add no thread to the
// device's one timer thread: only their three packet tasks each.
TEST(DeviceTimers, TwoHundredPeersShareOneTimerThread) {
  TestDevice d;
  ASSERT_TRUE(d->SetPrivateKey(NewKey()).ok());
  ASSERT_TRUE(d->Up().ok());
  ASSERT_TRUE(Settles([&] { return ThreadsNamed("wg-recv-v6") >= 1; }));
  const int before = ThreadCount();
  EXPECT_EQ(ThreadsNamed("wg-timers"), 1);

  std::string text;
  for (int i = 0; i < 200; ++i) text += "public_key=" + NewKey().PublicKey().ToHex() + "\n";
  ASSERT_TRUE(IpcSetOperation(*d.dev, text).ok());
  ASSERT_EQ(d->PeerCount(), 200u);
  d->ForEachPeer([](Peer& p) {
    p.persistentKeepaliveInterval.store(25);
    p.timersHandshakeInitiated();                // retransmission
    p.timersDataReceived();                      // keepalive
    p.timersDataSent();                          // new handshake
    p.timersSessionDerived();                    // key erasure
    p.timersAnyAuthenticatedPacketTraversal();  // persistent keepalive
  });
  EXPECT_EQ(DeviceTestAccess::Timers(*d.dev).Armed(), 5u * 200);

  auto names = ThreadNames();
  EXPECT_EQ(names["wg-timers"], 1);
  EXPECT_EQ(names["wg-timer"], 0);
  EXPECT_EQ(names["wg-nonce"], 200);
  EXPECT_EQ(ThreadCount() - before, 3 * 200);

  d->RemoveAllPeers();
  EXPECT_EQ(DeviceTestAccess::Timers(*d.dev).Armed(), 0u);
  EXPECT_TRUE(Settles([&] { return ThreadCount() == before; })) << ThreadCount() << " != " << before;
}

}  // namespace
}  // namespace qv::wireguard::testing
