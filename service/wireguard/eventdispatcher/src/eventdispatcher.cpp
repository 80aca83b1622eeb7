/*
 * Maps named events onto a kvo hub: a listener is registered there under its own address as key,
 * and a dispatch is a publish on the topic of that name.
 */
#include "qv/wireguard/eventdispatcher.h"

namespace qv::eventdispatcher {

std::string Event::ToString() const { return "Event Name " + Name; }

Event Event::Clone() const { return Event{nullptr, Name, {}}; }

void EventDispatcher::AddEventListener(const std::string& name, ListenerPtr listener) {
  // Read before the capture below moves listener away; RemoveEventListener passes the same address
  // to find the entry.
  const void* key = listener.get();
  hub_.Listen(name, key, [this, l = std::move(listener)](const std::string& topic, const kvo::Value& object) {
    if (l && l->Handler) l->Handler(Event{this, topic, object});
  });
}

bool EventDispatcher::RemoveEventListener(const std::string& name, const ListenerPtr& listener) {
  return hub_.Unlisten(name, listener.get());
}

bool EventDispatcher::HasEventListener(const std::string& name) const { return hub_.HasTopic(name); }

bool EventDispatcher::DispatchEvent(Event event) { return hub_.Publish(event.Name, event.Object).ok(); }

EventDispatcher& SharedDispatcher() {
  static EventDispatcher d(kvo::Instance());
  return d;
}

}  // namespace qv::eventdispatcher
