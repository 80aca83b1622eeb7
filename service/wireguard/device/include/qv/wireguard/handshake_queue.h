// The device's handshake workers: the load rule, cookie replies and the
// message operations in the protocol's order.
#pragma once

#include "qv/error.h"
#include "qv/wireguard/device.h"

namespace qv::wireguard {

// Answers a handshake message refused under load with a cookie reply sent
// back to where it came from.
Error SendHandshakeCookie(Device& device, const QueueHandshakeElement& elem);

// Handles one queued handshake message (the body of RoutineHandshake).
void HandleHandshakeElement(Device& device, const QueueHandshakeElement& elem);

}  // namespace qv::wireguard
