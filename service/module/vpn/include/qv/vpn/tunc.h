// The tunnel's network configuration on the host: interface addresses, the
// routes of split or full tunnelling, the protected routes that keep the
// gateways on the physical default gateway, the tunnel's DNS settings, a
// route monitor that re-applies everything when the default gateway changes,
// and the repair record of what was applied (vpn.conf).
//
// Every change runs the macOS tools from the tool root through bash
// (/sbin/route, /sbin/ifconfig, /usr/sbin/arp, /usr/sbin/scutil); only the
// tunnel's DNS key goes straight into the dynamic store. No text from outside
// reaches a shell line unchecked: addresses are re-printed from their parsed
// form, the tunnel name must be utunN and the primary service id a UUID-like
// word; anything else is skipped and logged.
//
// Locking: one mutex, made by the creator and handed in, guards every field
// below; Setup, SetMode, Close, Repair and the monitor's re-application all
// run under it. Route events are raised with it held, so their listeners must
// not call back into the same configuration. The monitor thread is joined by
// Close after the lock is released.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/routemon/routemon.h"
#include "qv/system/system.h"
#include "qv/thread.h"
#include "qv/vpn/route.h"
#include "qv/wireguard/events.h"

namespace qv::vpn {

class TUNConfig {
 public:
  virtual ~TUNConfig() = default;
  virtual Error Setup(const std::string& tun_name, const std::string& ip, int mask, const std::string& ipv6,
                      const std::vector<std::string>& dns, const std::vector<std::string>& split_domains,
                      const std::vector<Route>& protected_routes, const std::vector<Route>& split_routes,
                      const std::vector<Route>& full_routes) = 0;
  virtual Error SetMode(int mode) = 0;
  virtual Error Close() = 0;
  virtual bool IsUp() = 0;
  virtual int GetMode() = 0;
  virtual void Repair() = 0;
};

// The repair record's name in the service's base directory.
inline constexpr const char* kRepairRecord = "vpn.conf";

class NativeTunc : public TUNConfig {
 public:
  // on_event hears the route events of this configuration (kRouteUp,
  // kRouteDown, kRouteChanged), raised on the monitor's task with mu held.
  // The resolver gives the gateway's synthesised address on IPv6-only
  // networks.
  explicit NativeTunc(std::shared_ptr<std::mutex> mu, wireguard::EventCallback on_event = {},
                      system::Resolver resolver = system::SystemResolver());
  ~NativeTunc() override;

  Error Setup(const std::string& tun_name, const std::string& ip, int mask, const std::string& ipv6,
              const std::vector<std::string>& dns, const std::vector<std::string>& split_domains,
              const std::vector<Route>& protected_routes, const std::vector<Route>& split_routes,
              const std::vector<Route>& full_routes) override;
  Error SetMode(int mode) override;
  Error Close() override;
  bool IsUp() override;
  int GetMode() override;
  void Repair() override;

 private:
  struct Gateways {
    std::string v4, v6;
    bool operator==(const Gateways&) const = default;
  };

  // Each of these expects mu_ held.
  void SetIP();
  void ApplyLocked();
  void RemoveLocked();
  Gateways GetDefaultGateway();
  std::string GetPrimaryService();
  void AddRoutes();
  void ClearRoute();
  void ProtectUserDNS();
  void RemoveUserDNS();
  void AddDns();
  void ClearDns();
  void ConfigDns(bool split);
  void ConfigFullDns();
  void RemoveDns();
  void RemoveFullDns();
  std::vector<std::string> PrimaryDnsServers();
  std::vector<std::string> TunnelServers() const;
  std::string ProtectedAddress(size_t i) const;
  void Save();

  [[nodiscard]] Error StartMonitor();
  void MonitorLoop(unsigned index);
  void HandleRouteChange();
  void Raise(const char* name);

  std::shared_ptr<std::mutex> mu_;
  const wireguard::EventCallback on_event_;
  const system::Resolver resolver_;
  int mode_ = 0;
  int dns_mode_ = 0;
  std::string tun_ip_;
  int tun_mask_ = 0;
  std::string tun_ipv6_;
  std::vector<Route> full_route_, split_route_, protected_route_, tun_route_;
  std::vector<std::string> dns_, proxy_domain_, user_dns_;
  bool is_up_ = false;
  std::string tun_name_;
  Gateways gateway_;
  std::string primary_servic_;
  std::string endpoint_ip_;

  // The monitor: socket and thread are set by Setup and ended by Close.
  std::unique_ptr<routemon::RouteSocket> monitor_;
  Thread monitor_thread_;
};

// Undoes what the repair record of an earlier run lists, then deletes it.
// The service calls it once at start.
void RepairNetwork();

}  // namespace qv::vpn
