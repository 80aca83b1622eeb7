// Named events with synchronous listeners: the management client's logout
// reaches the front end this way. A view of the service's one bus (kvo):
// the shared dispatcher's names are topics of the process-wide hub, and each
// listener is a listener of that hub. Delivery is synchronous, on the
// raising thread, in registration order, under the bus's read lock: a
// listener must not add or remove listeners (nor subscribe anything), nor
// wait for a thread that does.
//
// A tunnel's own events do not come this way: each device and tunnel
// configuration reports to the callback its owner gave (wireguard/events.h).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "qv/kvo/kvo.h"

namespace qv::eventdispatcher {

class IEventDispatcher;

struct Event {
  IEventDispatcher* Target = nullptr;  // set by DispatchEvent
  std::string Name;
  std::any Object;  // may be empty

  // "Event Name <name>"
  std::string ToString() const;
  // Same name, neither target nor object.
  Event Clone() const;
};

using EventHandler = std::function<void(const Event&)>;

// A shared handle; removal goes by the handle's identity, not its handler.
struct EventListener {
  EventHandler Handler;
};
using ListenerPtr = std::shared_ptr<EventListener>;

inline ListenerPtr NewEventListener(EventHandler h) { return std::make_shared<EventListener>(EventListener{std::move(h)}); }

class IEventDispatcher {
 public:
  virtual ~IEventDispatcher() = default;
  virtual void AddEventListener(const std::string& name, ListenerPtr listener) = 0;
  virtual bool RemoveEventListener(const std::string& name, const ListenerPtr& listener) = 0;
  virtual bool HasEventListener(const std::string& name) const = 0;
  virtual bool DispatchEvent(Event event) = 0;
};

// An entry, once made for a name, stays (also with no listener left).
class EventDispatcher : public IEventDispatcher {
 public:
  // A bus of its own.
  EventDispatcher() = default;
  // On the given bus (a copy of a hub shares its bus).
  explicit EventDispatcher(kvo::Hub hub) : hub_(std::move(hub)) {}

  void AddEventListener(const std::string& name, ListenerPtr listener) override;
  bool RemoveEventListener(const std::string& name, const ListenerPtr& listener) override;
  bool HasEventListener(const std::string& name) const override;
  bool DispatchEvent(Event event) override;

 private:
  kvo::Hub hub_;
};

// The one process-wide dispatcher, on the process-wide hub.
EventDispatcher& SharedDispatcher();

// Event names of the service.
inline constexpr const char* kActionLogout = "QuorVaneAPIActionLogout";

}  // namespace qv::eventdispatcher
