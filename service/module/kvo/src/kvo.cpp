/*
 * Implements the bus as one map from topic to subscriber list behind a shared lock. Subscribing,
 * leaving and removing a topic take the lock for writing; publishing and HasTopic take it for
 * reading. A topic comes into being with its first subscriber, not with a publish.
 */
#include "qv/kvo/kvo.h"

#include <algorithm>

namespace qv::kvo {

Observer::Observer(std::string name, std::weak_ptr<HubState> hub) : name_(std::move(name)), hub_(std::move(hub)) {}

Error Observer::Unsubscribe() {
  auto s = hub_.lock();
  // The observer holds the bus weakly, so this fails once the last copy of the hub is gone.
  if (!s) return Error(kSubjectNotFound);
  MutexLock lock(s->mu);
  auto it = s->savers.find(name_);
  if (it == s->savers.end()) return Error(kSubjectNotFound);
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [&](const Subscriber& o) { return o.observer.get() == this; });
  // Happens after leaving twice, or when the topic was removed and then subscribed to anew; the
  // queue is closed already in both cases.
  if (pos == list.end()) return {};
  list.erase(pos);
  // Closed under the write lock, after leaving the list: no publish can
  // offer to a closed queue.
  chan_.Close();
  return {};
}

Hub::Hub() : s_(std::make_shared<HubState>()) {}

ObserverPtr Hub::Subscription(const std::string& topic) {
  auto obs = std::make_shared<Observer>(topic, s_);
  MutexLock lock(s_->mu);
  // The list keeps its own reference, so dropping the returned pointer does not end the
  // subscription.
  s_->savers[topic].push_back(Subscriber{obs, nullptr, nullptr});
  return obs;
}

void Hub::Listen(const std::string& topic, const void* key, Handler handler) {
  MutexLock lock(s_->mu);
  s_->savers[topic].push_back(Subscriber{nullptr, key, std::move(handler)});
}

bool Hub::Unlisten(const std::string& topic, const void* key) {
  MutexLock lock(s_->mu);
  auto it = s_->savers.find(topic);
  if (it == s_->savers.end()) return false;
  auto& list = it->second;
  // Observers carry a null key, so without the first test Unlisten with a null key could take one
  // out.
  auto pos = std::find_if(list.begin(), list.end(), [&](const Subscriber& l) { return !l.observer && l.key == key; });
  if (pos == list.end()) return false;
  list.erase(pos);
  return true;
}

bool Hub::HasTopic(const std::string& topic) const {
  ReaderLock lock(s_->mu);
  return s_->savers.count(topic) != 0;
}

Error Hub::Publish(const std::string& topic, const Value& value) {
  // Readers share the lock, so two threads can publish at once and the same handler may run in
  // both.
  ReaderLock lock(s_->mu);
  auto it = s_->savers.find(topic);
  if (it == s_->savers.end()) return Error(kSubjectNotFound);
  for (auto& sub : it->second) {
    if (sub.observer) {
      sub.observer->chan_.Offer(value);  // full: dropped for this one
    } else if (sub.handler) {
      sub.handler(topic, value);
    }
  }
  return {};
}

void Hub::Unsubscribe(const std::string& topic) {
  MutexLock lock(s_->mu);
  auto it = s_->savers.find(topic);
  if (it == s_->savers.end()) return;
  for (auto& sub : it->second)
    if (sub.observer) sub.observer->chan_.Close();
  // Observers still held by their subscribers live on with a closed queue.
  s_->savers.erase(it);
}

Hub& Instance() {
  static Hub* hub = new Hub();  // lives for the whole process, past static destruction
  return *hub;
}

ObserverPtr Subscription(const std::string& topic) { return Instance().Subscription(topic); }
Error Publish(const std::string& topic, const Value& value) { return Instance().Publish(topic, value); }
void Unsubscribe(const std::string& topic) { Instance().Unsubscribe(topic); }

}  // namespace qv::kvo
