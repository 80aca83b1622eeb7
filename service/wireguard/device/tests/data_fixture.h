// A protocol device on the in-memory TUN device, with its log kept.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_tun.h"
#include "log_lines.h"
#include "qv/wireguard/device.h"
#include "qv/wireguard/noise_types.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard::testing {


struct TestDevice {
  // Points into the device, which takes ownership of the FakeTun in the constructor; valid only as
  // long as dev is.
  FakeTun* tun = nullptr;
  std::shared_ptr<Logged> log = std::make_shared<Logged>();
  std::unique_ptr<Device> dev;

  explicit TestDevice(int mode = 0, int mtu = 1420, EventCallback onEvent = {}) {
    auto t = std::make_unique<FakeTun>(mtu);
    tun = t.get();
    // The sink holds its own reference to the log, and locks because the device's threads write
    // lines while a test reads them.
    auto sink = [l = log](std::string_view line) {
      std::lock_guard g(l->mu);
      l->lines.emplace_back(line);
    };
    auto made = NewDevice(std::move(t), NewLogger(sink, 3, "(utun9) "), mode, qv::RealClock(), 8,
                           std::move(onEvent));
    dev = std::move(made).value();
  }
  // A test may have closed the device already, as a second Close does nothing.
  ~TestDevice() { dev->Close(); }
  Device* operator->() { return dev.get(); }
};

inline NoisePrivateKey NewKey() { return *NewPrivateKey(); }

// A UDP port held by the test, so a transport cannot bind it.
struct BusyUdpPort {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  BusyUdpPort() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname then reads back in network byte
    // order.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~BusyUdpPort() { Release(); }
  void Release() {
    if (fd >= 0) close(fd);
    // Marks the socket as closed, so that the destructor after an explicit Release does not close
    // a descriptor number that may be in use again.
    fd = -1;
  }
};

}  // namespace qv::wireguard::testing
