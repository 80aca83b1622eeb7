// Replacing and closing the device's transport, and protocol mode 2's move
// from UDP to TCP.
#include "qv/wireguard/device.h"
#include "qv/wireguard/peer.h"
#include "qv/wireguard/timers.h"

namespace qv::wireguard {
namespace {

// TCP has no listening port of its own.
Result<conn::CreatedBind> OpenBind(bool tcp, uint16_t port) {
  if (tcp) return conn::CreatedBind{conn::NewTCPBind(), 0};
  return conn::CreateBind(port);
}

}  // namespace

qv::Error Device::UnsafeCloseBind() {
  qv::Error err;
  if (net.bind) {
    err = net.bind->Close();
    net.bind.reset();
  }
  NudgeWatcher();  // a receive task waiting on its own looks again
  net.stopping.Wait();
  bindThreads_.clear();
  return err;
}

qv::Error Device::BindUpdate() {
  qv::MutexLock lock(net.mutex);
  if (qv::Error err = UnsafeCloseBind(); !err.ok()) return err;
  if (!isUp.Get()) return {};
  bool tcp = useTCP.load();
  auto created = openBind_ ? openBind_(tcp, net.port) : OpenBind(tcp, net.port);
  if (!created.ok()) {
    net.port = 0;
    return created.error();
  }
  std::shared_ptr<conn::Bind> bind = std::move(created->bind);
  net.port = created->port;
  net.bind = bind;
  if (net.fwmark != 0) {
    if (qv::Error err = bind->SetMark(net.fwmark); !err.ok()) return err;
  }
  {
    qv::ReaderLock peerLock(peers.mutex);
    for (auto& [key, peer] : peers.keyMap) {
      qv::MutexLock pl(peer->mutex);
      if (peer->endpoint) peer->endpoint->ClearSrc();
    }
  }
  for (int version : {4, 6}) {
    if (qv::Error err = StartReceiveTask(version, bind); !err.ok()) {
      // No transport rather than one that half listens.
      if (qv::Error closeErr = UnsafeCloseBind(); !closeErr.ok()) log.Error("Bind close failed:", closeErr);
      return err;
    }
  }
  net.starting.Wait();
  log.Debug(tcp ? "TCP bind has been updated" : "UDP bind has been updated");
  return {};
}

qv::Error Device::StartReceiveTask(int ipVersion, std::shared_ptr<conn::Bind> bind) {
  auto started = StartCountedTask(ipVersion == 4 ? "wg-recv-v4" : "wg-recv-v6", net.starting, net.stopping,
                                  [this, ipVersion, bind] { RoutineReceiveIncoming(ipVersion, bind); });
  if (!started.ok()) return started.error();
  bindThreads_.push_back(std::move(*started));
  return {};
}

qv::Error Device::BindClose() {
  qv::MutexLock lock(net.mutex);
  return UnsafeCloseBind();
}

qv::Error Device::BindSetMark(uint32_t mark) {
  qv::MutexLock lock(net.mutex);
  if (net.fwmark == mark) return {};
  net.fwmark = mark;
  if (isUp.Get() && net.bind) {
    if (qv::Error err = net.bind->SetMark(mark); !err.ok()) return err;
  }
  qv::ReaderLock peerLock(peers.mutex);
  for (auto& [key, peer] : peers.keyMap) {
    qv::MutexLock pl(peer->mutex);
    if (peer->endpoint) peer->endpoint->ClearSrc();
  }
  return {};
}

void Device::CountTowardsFallback(Peer& peer) {
  if (protocolMode != 2 || useTCP.load()) return;
  uint32_t n = peer.timers.handshakeUDPTriedTimes.fetch_add(1) + 1;
  bool switchNow = false;
  if (peer.connected.load()) {
    if (peer.networkIsDown.load()) {
      peer.timers.handshakeUDPTriedTimes.store(0);
    } else {
      switchNow = n == kFallbackAfterConnected;
    }
  } else {
    switchNow = n == kFallbackAfterNeverConnected;
  }
  if (!switchNow) return;
  if (qv::Error err = SwitchToTCP(); !err.ok()) log.Error("Failed to switch to TCP:", err);
}

uint16_t Device::ListenPort() {
  qv::ReaderLock lock(net.mutex);
  return net.port;
}

qv::Error Device::SetListenPort(uint16_t port) {
  {
    qv::MutexLock lock(net.mutex);
    net.port = port;
  }
  return BindUpdate();
}

qv::Error Device::SwitchToTCP() {
  if (useTCP.exchange(true)) return {};
  return BindUpdate();
}

void Device::SetBindOpenerForTesting(BindOpener open) {
  qv::MutexLock lock(net.mutex);
  openBind_ = std::move(open);
}

qv::Error Device::SendToEndpoint(std::span<const uint8_t> msg, const conn::EndpointPtr& ep) {
  std::shared_ptr<conn::Bind> bind;
  {
    qv::ReaderLock lock(net.mutex);
    bind = net.bind;
  }
  if (!bind) return qv::Error("no bind");
  return bind->Send(msg, ep);
}

}  // namespace qv::wireguard
