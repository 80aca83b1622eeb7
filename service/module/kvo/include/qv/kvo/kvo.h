// The service's one in-process bus: named topics, each with its subscribers
// in the order they came. A subscriber is either an observer with its own
// bounded queue (a publish never waits; a value that finds the queue full is
// dropped for that observer only) or a listener called at once on the
// publishing thread. The named-event dispatcher (eventdispatcher) is a view
// of this bus.
//
//   auto obs = qv::kvo::Subscription(qv::kvo::kSecurityCheckTrigger);
//   while (auto v = obs->Chan().Take(stop)) { ... std::any_cast<int>(*v) ... }
//   (void)obs->Unsubscribe();
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/queue.h"

namespace qv::kvo {

inline constexpr char kNetCookiesUpdate[] = "NetCookiesUpdate";
inline constexpr char kSecurityCheckTrigger[] = "SecurityCheckTrigger";
inline constexpr char kProcessStartNotify[] = "ProcessStartNotify";

inline constexpr size_t kQueueSize = 100;
inline constexpr char kSubjectNotFound[] = "subject not found";

using Value = std::any;
using Channel = BoundedQueue<Value>;
// A listener: runs on the publishing thread under the hub's read lock, so it
// must not subscribe or unsubscribe, nor wait for a thread that does.
using Handler = std::function<void(const std::string& topic, const Value& value)>;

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

// One subscriber of a topic: an observer, or a listener known by its key.
struct Subscriber {
  ObserverPtr observer;
  const void* key = nullptr;
  Handler handler;
};

struct HubState {
  // Guards savers. Taken alone: publishing holds it for reading while it
  // offers values and calls listeners.
  SharedMutex mu;
  std::map<std::string, std::vector<Subscriber>> savers QV_GUARDED_BY(mu);  // topic -> subscribers in order
};

// Copies of a hub share one bus.
class Hub {
 public:
  Hub();

  ObserverPtr Subscription(const std::string& topic);
  // Adds a listener under `key`; the same key added twice is called twice.
  void Listen(const std::string& topic, const void* key, Handler handler);
  // Takes out the first listener with this key; false when there is none.
  bool Unlisten(const std::string& topic, const void* key);
  // True while the topic exists, with or without subscribers.
  bool HasTopic(const std::string& topic) const;
  // Offers the value to every observer of the topic without waiting and
  // calls its listeners, in subscription order. "subject not found" when
  // nobody ever subscribed (or the topic was removed).
  Error Publish(const std::string& topic, const Value& value);
  // Removes the topic and closes every observer's queue.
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
