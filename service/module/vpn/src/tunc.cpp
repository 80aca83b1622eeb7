#include "qv/vpn/tunc.h"

#include <net/if.h>

#include "qv/helper/exec.h"
#include "qv/service/logger.h"
#include "qv/vpn/repair_record.h"
#include "shell.h"

namespace qv::vpn {
namespace {

// "-link -interface IF -cloning" for a default route bound to an interface.
std::string GatewayText(const std::string& gateway_cmd, const std::string& iface_cmd) {
  auto gw = Shell(gateway_cmd);
  if (!gw.ok()) return "";
  if (!gw.output.empty()) {
    auto ip = CanonicalIP(gw.output);
    if (ip) return *ip;
    QVLOGLN("skip invalid gateway:", gw.output);
    return "";
  }
  auto iface = Shell(iface_cmd);
  if (!iface.ok() || iface.output.empty()) return "";
  if (!ValidIfName(iface.output)) {
    QVLOGLN("skip invalid gateway interface:", iface.output);
    return "";
  }
  return "-link -interface " + iface.output + " -cloning";
}

}  // namespace

NativeTunc::NativeTunc(std::shared_ptr<std::mutex> mu, wireguard::EventCallback on_event, system::Resolver resolver)
    : mu_(std::move(mu)), on_event_(std::move(on_event)), resolver_(std::move(resolver)) {}

void NativeTunc::Raise(const char* name) {
  if (on_event_) on_event_(name, std::any());
}

NativeTunc::~NativeTunc() {
  if (monitor_) monitor_->Close();
  if (monitor_thread_.Joinable()) monitor_thread_.Join();
}

Error NativeTunc::Setup(const std::string& tun_name, const std::string& ip, int mask, const std::string& ipv6,
                        const std::vector<std::string>& dns, const std::vector<std::string>& split_domains,
                        const std::vector<Route>& protected_routes, const std::vector<Route>& split_routes,
                        const std::vector<Route>& full_routes) {
  std::lock_guard lock(*mu_);
  if (is_up_) return Error();
  if (!ValidTunName(tun_name)) return Error("tunnel name is not utunN: " + tun_name);
  tun_name_ = tun_name;
  tun_ip_ = ip;
  tun_mask_ = mask;
  tun_ipv6_ = ipv6;
  dns_ = dns;
  proxy_domain_ = split_domains;
  protected_route_ = protected_routes;
  split_route_ = split_routes;
  full_route_ = full_routes;
  SetIP();
  if (Error e = StartMonitor(); !e.ok()) return e;
  is_up_ = true;
  return Error();
}

void NativeTunc::SetIP() {
  std::string ifconfig = helper::ToolCommand("/sbin/ifconfig");
  if (auto ip = CanonicalIP(tun_ip_); ip && !IsIPv6Literal(*ip) && tun_mask_ >= 0 && tun_mask_ <= 32) {
    Route r{*ip, static_cast<uint8_t>(tun_mask_), false};
    (void)Shell(ifconfig + " " + tun_name_ + " " + *ip + " " + *ip + " netmask " + r.GetIpv4Mask());  // ignored by design
    QVLOGLN("set client IP: ", *ip);
  }
  if (tun_ipv6_.empty()) return;
  // A prefix after "/" is kept: the address is configured with it.
  auto r = ParseRoute(tun_ipv6_);
  if (!r || !r->IPv6) {
    QVLOGLN("skip invalid client IPv6:", tun_ipv6_);
    return;
  }
  std::string text = r->Network;
  if (tun_ipv6_.find('/') != std::string::npos) text += "/" + std::to_string(r->Mask);
  (void)Shell(ifconfig + " " + tun_name_ + " inet6 add " + text);  // ignored by design
  QVLOGLN("set client IPv6: ", text);
}

Error NativeTunc::SetMode(int mode) {
  std::lock_guard lock(*mu_);
  RemoveLocked();
  mode_ = mode;
  tun_route_ = mode != 0 ? full_route_ : split_route_;
  gateway_ = GetDefaultGateway();
  if (!gateway_.v4.empty() || !gateway_.v6.empty()) ApplyLocked();
  Save();
  return Error();
}

void NativeTunc::ApplyLocked() {
  primary_servic_ = GetPrimaryService();
  AddRoutes();
  ProtectUserDNS();
  AddDns();
}

void NativeTunc::RemoveLocked() {
  ClearDns();
  ClearRoute();
  RemoveUserDNS();
}

Error NativeTunc::Close() {
  {
    std::lock_guard lock(*mu_);
    if (!is_up_) return Error();
    is_up_ = false;
    QVLOGLN("Tunc Closing");
    if (monitor_) monitor_->Close();
    RemoveLocked();
    if (Error e = DeleteConfig(kRepairRecord); !e.ok()) QVLOGLN("delete repair record:", e);
    QVLOGLN("Tunc Closed");
  }
  if (monitor_thread_.Joinable()) monitor_thread_.Join();
  return Error();
}

bool NativeTunc::IsUp() {
  std::lock_guard lock(*mu_);
  return is_up_;
}

int NativeTunc::GetMode() {
  std::lock_guard lock(*mu_);
  return mode_;
}

NativeTunc::Gateways NativeTunc::GetDefaultGateway() {
  std::string r = RouteTool();
  Gateways g;
  g.v4 = GatewayText(r + " -n get default | grep 'gateway' | awk '{print $2}'",
                     r + " -n get default | grep 'interface' | awk '{print $2}'");
  g.v6 = GatewayText(r + " -n get -inet6 default | grep 'gateway' | awk '{print $2}'",
                     r + " -n get -inet6 default | grep 'interface' | awk '{print $2}'");
  return g;
}

std::string NativeTunc::GetPrimaryService() {
  for (const char* key : {"State:/Network/Global/IPv4", "State:/Network/Global/IPv6"}) {
    auto res = Shell(std::string("echo \"show ") + key + "\" | " + ScutilTool() + " | awk '/PrimaryService/ { print $3 }'");
    if (!res.ok() || res.output.empty()) continue;
    if (ValidServiceID(res.output)) return res.output;
    QVLOGLN("skip invalid primary service:", res.output);
  }
  return "";
}

void NativeTunc::Save() {
  VPNConfig c;
  c.Mode = mode_;
  c.TunName = tun_name_;
  c.PrimaryServic = primary_servic_;
  c.ProtectedRoute = protected_route_;
  // The gateway's route as applied: on an IPv6-only network that is the
  // synthesised address, which a repair must remove.
  if (!c.ProtectedRoute.empty() && IsIPv6Literal(endpoint_ip_) && !c.ProtectedRoute[0].IPv6)
    if (auto ip = CanonicalIP(endpoint_ip_))
      c.ProtectedRoute[0] = Route{*ip, static_cast<uint8_t>(ProtectedMask(c.ProtectedRoute[0], *ip)), true};
  c.DNS = dns_;
  c.UserDns = user_dns_;
  c.DNSMode = dns_mode_;
  if (Error e = SaveConfig(kRepairRecord, c); !e.ok()) QVLOGLN("save repair record:", e);
}

void NativeTunc::Repair() {
  auto rec = LoadConfig(kRepairRecord);
  if (!rec.ok()) return;
  std::lock_guard lock(*mu_);
  QVLOG("Repair last config: {}\n", rec->ToString());
  if (!ValidTunName(rec->TunName) || (!rec->PrimaryServic.empty() && !ValidServiceID(rec->PrimaryServic))) {
    QVLOGLN("Repair: record left untouched, invalid tunnel name or service id");
    return;
  }
  mode_ = rec->Mode;
  tun_name_ = rec->TunName;
  protected_route_ = rec->ProtectedRoute;
  primary_servic_ = rec->PrimaryServic;
  dns_ = rec->DNS;
  dns_mode_ = rec->DNSMode;
  user_dns_ = rec->UserDns;
  tun_route_.clear();
  RemoveLocked();
  if (Error e = DeleteConfig(kRepairRecord); !e.ok()) QVLOGLN("delete repair record:", e);
}

Error NativeTunc::StartMonitor() {
  unsigned index = ::if_nametoindex(tun_name_.c_str());
  if (index == 0) {
    QVLOGLN("route monitor: no interface", tun_name_);
    return Error();
  }
  monitor_ = std::make_unique<routemon::RouteSocket>();
  if (Error e = monitor_->Open(); !e.ok()) QVLOGLN("route monitor:", e);
  auto started = Thread::Start("vpn-routemon", [this, index] { MonitorLoop(index); });
  if (!started.ok()) {
    monitor_->Close();
    monitor_.reset();
    return started.error().Wrap("start route monitor");
  }
  monitor_thread_ = std::move(*started);
  return Error();
}

void NativeTunc::MonitorLoop(unsigned index) {
  for (;;) {
    auto batch = monitor_->Read();
    if (!batch.ok()) {
      QVLOGLN("route monitor read stop");
      return;
    }
    // One re-check per batch: the kernel delivers related changes together.
    bool changed = false;
    for (auto& m : *batch) {
      if (m.type == routemon::kRtmIfInfo) {
        if (m.index != index) continue;
        if (m.link_up) {
          changed = true;
          continue;
        }
        std::lock_guard lock(*mu_);
        if (is_up_) RemoveLocked();
        continue;
      }
      QVLOG("type:{},addr:{:x},flags:{},index:{}\n", m.type, m.addrs, m.flags, m.index);
      changed = true;
    }
    if (changed) HandleRouteChange();
  }
}

void NativeTunc::HandleRouteChange() {
  std::lock_guard lock(*mu_);
  if (!is_up_) return;
  Gateways now = GetDefaultGateway();
  if (now == gateway_) {
    Raise(wireguard::kRouteChanged);
    return;
  }
  gateway_ = now;
  if (!now.v4.empty() || !now.v6.empty()) {
    QVLOGLN("gateway changed: ", now.v4, now.v6);
    RemoveLocked();
    Raise(wireguard::kRouteUp);
    ApplyLocked();
    Save();
    return;
  }
  QVLOGLN("gateway disconnected", now.v4, now.v6);
  RemoveLocked();
  Raise(wireguard::kRouteDown);
}

void RepairNetwork() {
  NativeTunc tunc(std::make_shared<std::mutex>());
  tunc.Repair();
}

}  // namespace qv::vpn
