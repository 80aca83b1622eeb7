// What a tunnel tells its owner: the engine's handshake, network and device
// events and, from the tunnel's host configuration, its route events. Each
// goes to the callback the owner gave when it made the device (or the
// configuration), so an owner hears its own tunnel and no other.
#pragma once

#include <any>
#include <functional>

namespace qv::wireguard {

// Event names.
inline constexpr const char* kHandshakeComplete = "WireGuardHandshakeComplete";  // object: the peer
inline constexpr const char* kTunDown = "WireGuardTunDown";                      // object: the device
inline constexpr const char* kNetworkDown = "WireGuardNetworkDown";              // object: the peer
inline constexpr const char* kNetworkUp = "WireGuardNetworkUp";                  // object: the peer
inline constexpr const char* kRouteUp = "WireGuardRouteUp";                      // no object
inline constexpr const char* kRouteDown = "WireGuardRouteDown";
inline constexpr const char* kRouteChanged = "WireGuardRouteChanged";

// Called on the raising task with no engine lock held; it must not wait for
// the device to close (start a task of its own for that). Empty: events are
// dropped.
using EventCallback = std::function<void(const char* name, const std::any& object)>;

}  // namespace qv::wireguard
