// Publish/subscribe hub: named topics, one bounded queue per subscriber.
// A publish never waits; a value that finds a subscriber's queue full is
// dropped for that subscriber only.
//
//   auto obs = qv::kvo::Subscription(qv::kvo::kSecurityCheckTrigger);
//   while (auto v = obs->Chan().Take(stop)) { ... std::any_cast<int>(*v) ... }
//   (void)obs->Unsubscribe();
#pragma once

#include <any>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/queue.h"

namespace qv::kvo {

inline constexpr char kNetCookiesUpdate[] = "NetCookiesUpdate";
inline constexpr char kSecurityCheckTrigger[] = "SecurityCheckTrigger";
inline constexpr char kProcessStartNotify[] = "ProcessStartNotify";

inline constexpr size_t kQueueSize = 100;
inline constexpr char kSubjectNotFound[] = "subject not found";

using Value = std::any;
using Channel = BoundedQueue<Value>;

class Hub;
struct HubState;

// One subscription. The hub closes its queue when the subscription ends,
// which tells a reading subscriber that no more values will come.
class Observer {
 public:
  Observer(std::string name, std::weak_ptr<HubState> hub);

  const std::string& Name() const { return name_; }
  // The receiving end: Take / TryTake / TakeFor until it is closed.
  Channel& Chan() { return chan_; }
  // Leaves the topic and closes the queue. "subject not found" when the
  // topic is gone; leaving twice is no error.
  Error Unsubscribe();

 private:
  friend class Hub;
  std::string name_;
  std::weak_ptr<HubState> hub_;
  Channel chan_{kQueueSize};
};

using ObserverPtr = std::shared_ptr<Observer>;

struct HubState {
  std::shared_mutex mu;
  std::map<std::string, std::vector<ObserverPtr>> savers;  // topic -> observers in subscription order
};

class Hub {
 public:
  Hub();

  ObserverPtr Subscription(const std::string& topic);
  // Offers the value to every subscriber of the topic without waiting.
  // "subject not found" when nobody ever subscribed (or the topic was removed).
  Error Publish(const std::string& topic, const Value& value);
  // Removes the topic and closes every subscriber's queue.
  void Unsubscribe(const std::string& topic);

 private:
  std::shared_ptr<HubState> s_;
};

// The process-wide hub and shortcuts to it.
Hub& Instance();
ObserverPtr Subscription(const std::string& topic);
Error Publish(const std::string& topic, const Value& value);
void Unsubscribe(const std::string& topic);

}  // namespace qv::kvo
