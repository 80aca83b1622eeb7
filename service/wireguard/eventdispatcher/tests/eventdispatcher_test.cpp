/*
 * Pins down how the dispatcher behaves on its hub: when an entry exists, what identifies a
 * listener, in which order handlers run and what they receive. Most cases use a dispatcher with a
 * bus of its own; the last one goes through the process-wide hub and therefore has to undo its
 * registrations.
 */
#include "qv/wireguard/eventdispatcher.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <string>
#include <vector>

#include "qv/kvo/kvo.h"
#include "qv/thread.h"

namespace qv::eventdispatcher {
namespace {

TEST(EventDispatcher, UnknownNameCallsNothing) {
  EventDispatcher d;
  EXPECT_FALSE(d.HasEventListener("x"));
  EXPECT_FALSE(d.DispatchEvent(Event{nullptr, "x", {}}));
}

TEST(EventDispatcher, EntryOutlivesItsListeners) {
  EventDispatcher d;
  int calls = 0;
  auto l = NewEventListener([&](const Event&) { calls++; });
  d.AddEventListener("x", l);
  EXPECT_TRUE(d.RemoveEventListener("x", l));
  EXPECT_TRUE(d.HasEventListener("x"));
  EXPECT_TRUE(d.DispatchEvent(Event{nullptr, "x", {}}));
  EXPECT_EQ(calls, 0);
}

// A listener added twice is two entries, and one removal takes away just one of them: the first
// dispatch makes 2 calls, the second 1 more, so 3.
TEST(EventDispatcher, DuplicatesAndIdentity) {
  EventDispatcher d;
  int calls = 0;
  auto l = NewEventListener([&](const Event&) { calls++; });
  auto same_handler = NewEventListener(l->Handler);
  d.AddEventListener("x", l);
  d.AddEventListener("x", l);
  d.DispatchEvent(Event{nullptr, "x", {}});
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(d.RemoveEventListener("x", same_handler));  // identity, not handler
  EXPECT_FALSE(d.RemoveEventListener("y", l));
  EXPECT_TRUE(d.RemoveEventListener("x", l));
  d.DispatchEvent(Event{nullptr, "x", {}});
  EXPECT_EQ(calls, 3);
}

TEST(EventDispatcher, OrderTargetAndObject) {
  EventDispatcher d;
  std::vector<int> order;
  auto mk = [&](int n) {
    return NewEventListener([&, n](const Event& e) {
      EXPECT_EQ(e.Target, &d);
      EXPECT_EQ(std::any_cast<int>(e.Object), 42);
      order.push_back(n);
    });
  };
  auto a = mk(1), b = mk(2), c = mk(3);
  d.AddEventListener("x", a);
  d.AddEventListener("x", b);
  d.AddEventListener("x", c);
  // The target a caller puts in the event is not passed on: handlers still see &d, since the
  // listener's lambda fills in its own dispatcher.
  EventDispatcher other;
  d.DispatchEvent(Event{&other, "x", 42});
  d.RemoveEventListener("x", b);
  d.DispatchEvent(Event{nullptr, "x", 42});
  // The first dispatch gives 1, 2, 3; with b removed the second adds 1, 3, so the order of the
  // rest is kept.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 3}));
}

TEST(Event, TextAndClone) {
  Event e{nullptr, "WireGuardTunDown", 5};
  EXPECT_EQ(e.ToString(), "Event Name WireGuardTunDown");
  Event c = e.Clone();
  EXPECT_EQ(c.Name, e.Name);
  EXPECT_FALSE(c.Object.has_value());
  EXPECT_EQ(c.Target, nullptr);
}

TEST(EventDispatcher, ConcurrentDispatches) {
  EventDispatcher d;
  std::atomic<int> calls{0};
  d.AddEventListener("x", NewEventListener([&](const Event&) { calls++; }));
  {
    // The exact count of 4 * 1000 needs every loop finished when ts goes out of scope, before
    // calls is read.
    std::vector<Thread> ts;
    for (int i = 0; i < 4; i++)
      ts.emplace_back("dispatch", [&] {
        for (int j = 0; j < 1000; j++) d.DispatchEvent(Event{nullptr, "x", {}});
      });
  }
  EXPECT_EQ(calls, 4000);
}

// The shared dispatcher is the process hub seen by name: one bus for both.
TEST(EventDispatcher, SharedDispatcherIsAViewOfTheProcessHub) {
  const std::string name = "eventdispatcher-test-shared";
  std::vector<int> seen;
  auto l = NewEventListener([&](const Event& e) {
    EXPECT_EQ(e.Target, &SharedDispatcher());
    seen.push_back(std::any_cast<int>(e.Object));
  });
  SharedDispatcher().AddEventListener(name, l);
  // Subscribed before the two publishes, so its queue receives both values, whichever side raised
  // them.
  auto obs = kvo::Subscription(name);
  EXPECT_TRUE(kvo::Publish(name, 1).ok());
  EXPECT_TRUE(SharedDispatcher().DispatchEvent(Event{nullptr, name, 2}));
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  std::vector<int> queued;
  while (auto v = obs->Chan().TryTake()) queued.push_back(std::any_cast<int>(*v));
  EXPECT_EQ(queued, (std::vector<int>{1, 2}));
  // The hub outlives this test while the handler refers to its local seen, so the listener must
  // come off before the return.
  EXPECT_TRUE(SharedDispatcher().RemoveEventListener(name, l));
  kvo::Unsubscribe(name);
}

}  // namespace
}  // namespace qv::eventdispatcher
