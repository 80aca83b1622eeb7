#include "qv/kvo/kvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qv/context.h"
#include "qv/thread.h"

namespace qv::kvo {
namespace {

std::vector<int> Drain(Observer& o) {
  std::vector<int> out;
  while (auto v = o.Chan().TryTake()) out.push_back(std::any_cast<int>(*v));
  return out;
}

TEST(KvoTest, PublishWithoutSubscriberIsLost) {
  Hub hub;
  EXPECT_EQ(hub.Publish(kProcessStartNotify, 1).Text(), "subject not found");
  auto obs = hub.Subscription(kProcessStartNotify);
  EXPECT_TRUE(hub.Publish(kProcessStartNotify, 2).ok());
  EXPECT_EQ(Drain(*obs), std::vector<int>{2});
}

TEST(KvoTest, FullQueueDropsOnlyForThatSubscriber) {
  Hub hub;
  auto slow = hub.Subscription(kSecurityCheckTrigger);
  auto fast = hub.Subscription(kSecurityCheckTrigger);
  std::vector<int> got;
  for (int i = 1; i <= 250; ++i) {
    EXPECT_TRUE(hub.Publish(kSecurityCheckTrigger, i).ok());
    auto part = Drain(*fast);
    got.insert(got.end(), part.begin(), part.end());
  }
  ASSERT_EQ(got.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(got[i], i + 1);
  auto kept = Drain(*slow);
  ASSERT_EQ(kept.size(), kQueueSize);
  EXPECT_EQ(kept.front(), 1);
  EXPECT_EQ(kept.back(), 100);
}

// A subscriber that never reads must not hold up publishers on any thread.
TEST(KvoTest, PublishNeverWaits) {
  Hub hub;
  auto stuck = hub.Subscription(kNetCookiesUpdate);
  auto reader = hub.Subscription(kNetCookiesUpdate);
  auto ctx = Context::Background();
  std::atomic<int> received{0};
  Thread consumer("kvo-reader", [&] {
    while (auto v = reader->Chan().Take(ctx)) received++;
  });
  std::vector<Thread> publishers;
  for (int p = 0; p < 4; ++p) {
    publishers.emplace_back("kvo-pub", [&] {
      for (int i = 0; i < 1000; ++i) (void)hub.Publish(kNetCookiesUpdate, i);
    });
  }
  publishers.clear();  // joins: every publisher finished although `stuck` is full
  EXPECT_EQ(stuck->Chan().Size(), kQueueSize);
  EXPECT_TRUE(reader->Unsubscribe().ok());
  consumer.Join();  // the closed queue ends the reader's loop
  EXPECT_GT(received.load(), 0);
}

TEST(KvoTest, ObserverUnsubscribeClosesOnce) {
  Hub hub;
  auto a = hub.Subscription("t");
  auto b = hub.Subscription("t");
  EXPECT_TRUE(a->Unsubscribe().ok());
  EXPECT_TRUE(a->Chan().Closed());
  EXPECT_TRUE(a->Unsubscribe().ok());  // no longer listed: nothing happens
  EXPECT_TRUE(hub.Publish("t", 7).ok());
  EXPECT_EQ(Drain(*b), std::vector<int>{7});
  EXPECT_FALSE(b->Chan().Closed());
  // The topic outlives its last observer: publishing reaches nobody.
  EXPECT_TRUE(b->Unsubscribe().ok());
  EXPECT_TRUE(hub.Publish("t", 8).ok());
}

TEST(KvoTest, HubUnsubscribeRemovesTopic) {
  Hub hub;
  auto a = hub.Subscription("t");
  auto b = hub.Subscription("t");
  ASSERT_TRUE(hub.Publish("t", 1).ok());
  hub.Unsubscribe("t");
  hub.Unsubscribe("never");  // unknown topic: nothing happens
  EXPECT_TRUE(a->Chan().Closed());
  EXPECT_TRUE(b->Chan().Closed());
  EXPECT_EQ(Drain(*a), std::vector<int>{1});  // values already queued stay readable
  EXPECT_EQ(a->Unsubscribe().Text(), "subject not found");
  EXPECT_EQ(hub.Publish("t", 2).Text(), "subject not found");
  auto c = hub.Subscription("t");
  EXPECT_TRUE(hub.Publish("t", 3).ok());
  EXPECT_EQ(Drain(*c), std::vector<int>{3});
}

TEST(KvoTest, ProcessHubIsShared) {
  auto obs = Subscription("kvo-test-topic");
  EXPECT_TRUE(Publish("kvo-test-topic", 5).ok());
  EXPECT_EQ(Drain(*obs), std::vector<int>{5});
  Unsubscribe("kvo-test-topic");
  EXPECT_TRUE(obs->Chan().Closed());
}

// Listeners are called at once on the publishing thread, in subscription
// order together with the observers' queues; an observer of the same topic
// still gets its copy.
TEST(KvoTest, ListenersRunAtOnceInOrderBesideObservers) {
  Hub hub;
  std::vector<std::string> calls;
  int key1 = 0, key2 = 0;
  hub.Listen("t", &key1, [&](const std::string& topic, const Value& v) {
    calls.push_back(topic + "1:" + std::to_string(std::any_cast<int>(v)));
  });
  auto obs = hub.Subscription("t");
  hub.Listen("t", &key2, [&](const std::string&, const Value&) { calls.push_back("2"); });
  EXPECT_TRUE(hub.Publish("t", 5).ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"t1:5", "2"}));
  EXPECT_EQ(Drain(*obs), std::vector<int>{5});
  EXPECT_TRUE(hub.Unlisten("t", &key1));
  EXPECT_FALSE(hub.Unlisten("t", &key1));  // by key, once
  EXPECT_FALSE(hub.Unlisten("other", &key2));
  EXPECT_TRUE(hub.Publish("t", 6).ok());
  EXPECT_EQ(calls.back(), "2");
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_TRUE(hub.HasTopic("t"));
  hub.Unsubscribe("t");
  EXPECT_FALSE(hub.HasTopic("t"));
}

}  // namespace
}  // namespace qv::kvo
