// One running tunnel as the VPN manager sees it: a utun interface, the
// WireGuard device on it with the gateway as its one peer, and the tunnel's
// host network configuration (NativeTunc). The device is used only through
// its public entry points: InitProtocol before NewDevice, the configuration
// text, and its events (given at creation, like the configuration's).
//
// Locking: `mu_` guards `endpoint_` and `mode_`; it is taken alone (never
// with the configuration's lock held by this class). Route events arrive on
// the route monitor's task with the configuration's lock held: the handler
// only sends a new endpoint and leaves the renewed handshake to a task of its
// own.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"
#include "qv/thread.h"
#include "qv/vpn/route.h"
#include "qv/vpn/tunc.h"
#include "qv/wireguard/device.h"
#include "qv/wireguard/dns_proxy.h"
#include "qv/wireguard/events.h"

namespace qv::vpn {

struct VpnInfo {
  int MTU = 0;
  std::string DNS;
  std::string BackupDNS;
  std::vector<std::string> SplitDomain;
  std::vector<std::string> FullRoute, SplitRoute, FullRouteV6, SplitRouteV6;
  std::string VPNServer;
  int VPNPort = 0;
  std::string ClientIp;
  int ClientIpMask = 0;
  std::string ClientIpv6;
  std::string ServerPubilcKey;  // base64
  std::string PresharedKey;     // base64, empty when none
  std::string PrivateKey;       // base64; never logged
  std::vector<std::string> ServerList;
  int ProtocolMode = 0;
  std::string ProtocolVersion;
};

struct TunnelStats {
  uint64_t sent = 0, received = 0;
  int64_t handshake_delay_ns = 0, last_handshake_ns = 0;
};

// Texts to routes; an entry that does not parse is skipped and logged.
std::vector<Route> NetsStrToRoutes(const std::vector<std::string>& nets);
// Standard base64 to lower-case hex; an error unless it decodes to exactly
// 32 bytes (a WireGuard key).
Result<std::string> KeyBase64ToHex(const std::string& b64);

// The route lists as the tunnel hands them to its configuration.
struct TunnelRoutes {
  std::vector<Route> protected_routes, split, full;
  std::vector<std::string> dns;
};
TunnelRoutes BuildRoutes(const VpnInfo& info);

// "host:port" of the gateway, the host put through dns64 and bracketed when
// IPv6; an error unless the host is an address literal.
Result<std::string> EndpointText(const VpnInfo& info, const std::function<std::string(const std::string&)>& dns64);
// The device configuration text for the gateway peer (keys checked first).
Result<std::string> PeerConfigText(const VpnInfo& info, const std::string& endpoint);

class WireGuard {
 public:
  ~WireGuard();
  WireGuard(const WireGuard&) = delete;
  WireGuard& operator=(const WireGuard&) = delete;

  Error ChangeMode(int mode);
  void Close();
  void Down();
  std::string TunName();
  TunnelStats GetStats();
  // The in-tunnel answers for the split domains; `on` switches answering.
  void SetDnsAnswers(std::shared_ptr<const wireguard::dns::DomainMap> map, bool on);
  void Reconnect();
  int Mode();
  const VpnInfo& Info() const { return info_; }
  // Where this tunnel's device and configuration report their events: the
  // owner hears each one first, then route and network events renew the
  // handshake (once the start has finished, until Close).
  void OnEvent(const char* name, const std::any& object);

  friend Result<std::unique_ptr<WireGuard>> StartWireGuard(const VpnInfo& info, int mode,
                                                           wireguard::EventCallback on_event,
                                                           system::Resolver resolver);

 private:
  WireGuard() = default;
  Error Up(int mode);
  Error ConfigDevice();
  void UpdateEndpoint();
  void RouteStatusChanged(std::string_view name);
  // Asks the reconnect worker for a renewed handshake 1 s from now; an event
  // that comes while one is pending joins it.
  void ReconnectLater();
  // The reconnect worker: one per tunnel, started by the first event,
  // joined by Close.
  void ReconnectLoop();

  VpnInfo info_;
  system::Resolver resolver_;
  std::unique_ptr<wireguard::Device> device_;
  std::shared_ptr<NativeTunc> config_;
  std::string name_;
  wireguard::EventCallback on_event_;  // the owner's; set before the device exists
  std::atomic<bool> watching_{false};  // route and network events renew the handshake

  std::mutex mu_;  // guards endpoint_, mode_, closed_, pending_, reconnector_
  std::condition_variable wake_;  // with mu_: an event is pending, or Close
  std::string endpoint_;
  int mode_ = 0;
  bool closed_ = false;
  // The last handshake's time when the pending event came; none pending.
  std::optional<int64_t> pending_;
  Thread reconnector_;
};

// on_event hears this tunnel's events (wireguard/events.h); empty drops them.
// The resolver puts the gateway's address through dns64.
Result<std::unique_ptr<WireGuard>> StartWireGuard(const VpnInfo& info, int mode,
                                                  wireguard::EventCallback on_event = {},
                                                  system::Resolver resolver = system::SystemResolver());

}  // namespace qv::vpn
