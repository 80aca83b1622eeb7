#include "qv/wireguard/eventdispatcher.h"

#include <algorithm>
#include <mutex>

namespace qv::eventdispatcher {

std::string Event::ToString() const { return "Event Name " + Name; }

Event Event::Clone() const { return Event{nullptr, Name, {}}; }

void EventDispatcher::AddEventListener(const std::string& name, ListenerPtr listener) {
  std::unique_lock lock(mutex_);
  for (auto& s : savers_) {
    if (s.Name == name) {
      s.Listeners.push_back(std::move(listener));
      return;
    }
  }
  savers_.push_back(EventSaver{name, {std::move(listener)}});
}

bool EventDispatcher::RemoveEventListener(const std::string& name, const ListenerPtr& listener) {
  std::unique_lock lock(mutex_);
  for (auto& s : savers_) {
    if (s.Name != name) continue;
    auto it = std::find(s.Listeners.begin(), s.Listeners.end(), listener);
    if (it == s.Listeners.end()) return false;
    s.Listeners.erase(it);
    return true;
  }
  return false;
}

bool EventDispatcher::HasEventListener(const std::string& name) const {
  std::shared_lock lock(mutex_);
  return std::any_of(savers_.begin(), savers_.end(), [&](const EventSaver& s) { return s.Name == name; });
}

bool EventDispatcher::DispatchEvent(Event event) {
  std::shared_lock lock(mutex_);
  for (const auto& s : savers_) {
    if (s.Name != event.Name) continue;
    event.Target = this;
    for (const auto& l : s.Listeners) {
      if (l && l->Handler) l->Handler(event);
    }
    return true;
  }
  return false;
}

EventDispatcher& SharedDispatcher() {
  static EventDispatcher d;
  return d;
}

}  // namespace qv::eventdispatcher
