// Follows the TUN device's events: MTU changes, up and down.
#include "qv/context.h"
#include "qv/wireguard/device.h"

namespace qv::wireguard {

void Device::RoutineTUNEventReader() {
  log.Debug("Routine: event worker - started");
  bool setUp = false;
  while (auto ev = tun.device->Events().Take(Context::Background())) {
    int bits = *ev;
    if ((bits & tun::kEventMTUUpdate) != 0) {
      auto mtu = tun.device->MTU();
      if (!mtu.ok()) {
        log.Error("Failed to load updated MTU of device:", mtu.error());
      } else if (*mtu != tun.mtu.load()) {
        if (*mtu + 32 > static_cast<int>(kMaxMessageSize)) {
          log.Info("MTU updated:", *mtu, "(too large)");
        } else {
          log.Info("MTU updated:", *mtu);
        }
        tun.mtu.store(*mtu);
      }
    }
    if ((bits & tun::kEventUp) != 0 && !setUp) {
      log.Info("Interface set up");
      setUp = true;
      (void)Up();  // a failure is logged where it happens and leaves the device down
    }
    if ((bits & tun::kEventDown) != 0 && setUp) {
      log.Info("Interface set down");
      setUp = false;
      Down();
    }
  }
  log.Debug("Routine: event worker - stopped");
}

}  // namespace qv::wireguard
