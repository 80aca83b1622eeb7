// Configuration texts run against one device on the in-memory TUN device.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../tests/fake_tun.h"
#include "qv/wireguard/device.h"
#include "qv/wireguard/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for later ones, so peers and settings one text leaves behind
  // are the starting state of the next.
  static auto device = std::move(
      qv::wireguard::NewDevice(std::make_unique<qv::wireguard::testing::FakeTun>(), qv::wireguard::Logger(), 0,
                               qv::RealClock(), 1)
          .value());
  qv::wireguard::IpcHandleReader(*device, std::string_view(reinterpret_cast<const char*>(data), size));
  // Peers pile up across inputs; a count of 1000 stays, 1001 empties the table.
  if (device->PeerCount() > 1000) device->RemoveAllPeers();
  return 0;
}
