#include "qv/kvo/kvo.h"

#include <algorithm>
#include <mutex>

namespace qv::kvo {

Observer::Observer(std::string name, std::weak_ptr<HubState> hub) : name_(std::move(name)), hub_(std::move(hub)) {}

Error Observer::Unsubscribe() {
  auto s = hub_.lock();
  if (!s) return Error(kSubjectNotFound);
  std::unique_lock lock(s->mu);
  auto it = s->savers.find(name_);
  if (it == s->savers.end()) return Error(kSubjectNotFound);
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [&](const ObserverPtr& o) { return o.get() == this; });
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
  std::unique_lock lock(s_->mu);
  s_->savers[topic].push_back(obs);
  return obs;
}

Error Hub::Publish(const std::string& topic, const Value& value) {
  std::shared_lock lock(s_->mu);
  auto it = s_->savers.find(topic);
  if (it == s_->savers.end()) return Error(kSubjectNotFound);
  for (auto& obs : it->second) obs->chan_.Offer(value);  // full: dropped for this one
  return {};
}

void Hub::Unsubscribe(const std::string& topic) {
  std::unique_lock lock(s_->mu);
  auto it = s_->savers.find(topic);
  if (it == s_->savers.end()) return;
  for (auto& obs : it->second) obs->chan_.Close();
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
