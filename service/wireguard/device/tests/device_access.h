// Test access to the device's locks and state, to stage races and check
// state that has no operation of its own.
#pragma once

#include "qv/wireguard/device.h"

namespace qv::wireguard {

struct DeviceTestAccess {
  static qv::SharedMutex& IdentityLock(Device& d) { return d.staticIdentity.mutex; }
  static qv::SharedMutex& PeerTableLock(Device& d) { return d.peers.mutex; }
  static TimerScheduler& Timers(Device& d) { return *d.timers_; }
  static bool TunDelegated(Device& d) { return d.tunWatch.delegated.load(); }
  static bool StateCurrent(Device& d) {
    qv::MutexLock l(d.state.mutex);
    return d.state.current;
  }
};

}  // namespace qv::wireguard
