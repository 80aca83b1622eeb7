// The service's in-process bus for named events (tunnel events and the
// management client's logout). Delivery is synchronous, on the raising
// thread, in registration order, under the dispatcher's read lock: a listener
// must not add or remove listeners, nor wait for a thread that does.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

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

class EventDispatcher : public IEventDispatcher {
 public:
  void AddEventListener(const std::string& name, ListenerPtr listener) override;
  bool RemoveEventListener(const std::string& name, const ListenerPtr& listener) override;
  bool HasEventListener(const std::string& name) const override;
  bool DispatchEvent(Event event) override;

 private:
  struct EventSaver {
    std::string Name;
    std::vector<ListenerPtr> Listeners;
  };
  mutable std::shared_mutex mutex_;
  std::vector<EventSaver> savers_;  // entries are never removed
};

// The one process-wide dispatcher.
EventDispatcher& SharedDispatcher();

// Event names of the service.
inline constexpr const char* kActionLogout = "QuorVaneAPIActionLogout";
inline constexpr const char* kHandshakeComplete = "WireGuardHandshakeComplete";
inline constexpr const char* kTunDown = "WireGuardTunDown";
inline constexpr const char* kNetworkDown = "WireGuardNetworkDown";
inline constexpr const char* kNetworkUp = "WireGuardNetworkUp";
inline constexpr const char* kRouteUp = "WireGuardRouteUp";
inline constexpr const char* kRouteDown = "WireGuardRouteDown";
inline constexpr const char* kRouteChanged = "WireGuardRouteChanged";

}  // namespace qv::eventdispatcher
