#include "qv/vpn/tunnel.h"

#include <chrono>
#include <thread>

#include "qv/context.h"
#include "qv/helper/cipher.h"
#include "qv/service/logger.h"
#include "qv/system/system.h"
#include "qv/wireguard/noise.h"
#include "qv/wireguard/peer.h"
#include "qv/wireguard/tun.h"

namespace qv::vpn {
namespace {

std::string HostRoute(const std::string& addr) { return addr + (IsIPv6Literal(addr) ? "/128" : "/32"); }

}  // namespace

std::vector<Route> NetsStrToRoutes(const std::vector<std::string>& nets) {
  std::vector<Route> out;
  for (auto& n : nets) {
    auto r = ParseRoute(n);
    if (!r || n.find('/') == std::string::npos) {
      QVLOGLN("skip invalid route:", n);
      continue;
    }
    out.push_back(*r);
  }
  return out;
}

Result<std::string> KeyBase64ToHex(const std::string& b64) {
  auto raw = helper::Base64Decode(b64);
  if (!raw.ok()) return raw.error().Wrap("key is not base64");
  if (raw->size() != 32) return Error("key is not 32 bytes");
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : *raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

TunnelRoutes BuildRoutes(const VpnInfo& info) {
  TunnelRoutes t;
  std::vector<std::string> prot = {HostRoute(info.VPNServer)};
  for (auto& s : info.ServerList)
    if (s != info.VPNServer) prot.push_back(HostRoute(s));
  std::vector<std::string> split = info.SplitRoute;
  split.insert(split.end(), info.SplitRouteV6.begin(), info.SplitRouteV6.end());
  std::vector<std::string> full;
  for (auto& r : info.FullRoute) {
    if (r == "0.0.0.0/0") {
      full.push_back("0.0.0.0/1");
      full.push_back("128.0.0.0/1");
    } else {
      full.push_back(r);
    }
  }
  for (auto& r : info.FullRouteV6) {
    if (r == "::/0") {
      full.push_back("::/1");
      full.push_back("8000::/1");
    } else {
      full.push_back(r);
    }
  }
  t.protected_routes = NetsStrToRoutes(prot);
  t.split = NetsStrToRoutes(split);
  t.full = NetsStrToRoutes(full);
  t.dns = {info.DNS};
  if (!info.BackupDNS.empty()) t.dns.push_back(info.BackupDNS);
  return t;
}

Result<std::string> EndpointText(const VpnInfo& info, const std::function<std::string(const std::string&)>& dns64) {
  std::string host = dns64 ? dns64(info.VPNServer) : info.VPNServer;
  auto ip = CanonicalIP(host);
  if (!ip) return Error("gateway address is not an IP address: " + host);
  if (info.VPNPort <= 0 || info.VPNPort > 65535) return Error("gateway port out of range");
  std::string h = IsIPv6Literal(*ip) ? "[" + *ip + "]" : *ip;
  return h + ":" + std::to_string(info.VPNPort);
}

Result<std::string> PeerConfigText(const VpnInfo& info, const std::string& endpoint) {
  auto priv = KeyBase64ToHex(info.PrivateKey);
  if (!priv.ok()) return priv.error().Wrap("private key");
  auto pub = KeyBase64ToHex(info.ServerPubilcKey);
  if (!pub.ok()) return pub.error().Wrap("gateway public key");
  std::string text = "set=1\nprivate_key=" + *priv + "\npublic_key=" + *pub + "\n";
  if (!info.PresharedKey.empty()) {
    auto psk = KeyBase64ToHex(info.PresharedKey);
    if (!psk.ok()) return psk.error().Wrap("pre-shared key");
    text += "preshared_key=" + *psk + "\n";
  }
  text += "endpoint=" + endpoint + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n";
  return text;
}

Result<std::unique_ptr<WireGuard>> StartWireGuard(const VpnInfo& info, int mode, wireguard::EventCallback on_event,
                                                  system::Resolver resolver) {
  wireguard::InitProtocol(info.ProtocolVersion);
  auto tun = tun::CreateTUN("utun", info.MTU);
  if (!tun.ok()) {
    QVLOGLN("Failed to create TUN device:", tun.error());
    return tun.error().Wrap("create TUN device");
  }
  auto name = (*tun)->Name();
  if (!name.ok()) {
    QVLOGLN("Failed to find TUN interface:", name.error());
    (void)(*tun)->Close();  // the name's error is the one reported
    return name.error().Wrap("find TUN interface");
  }
  auto log = wireguard::NewLogger([](std::string_view line) { QVLOG("{}", line); }, 3, "(" + *name + ") ");
  log.Info("Starting wireguard-go-compatible engine, protocol", info.ProtocolVersion.empty() ? "v1" : info.ProtocolVersion);
  log.Debug("Debug log enabled");
  std::unique_ptr<WireGuard> wg(new WireGuard());
  wg->info_ = info;
  wg->resolver_ = resolver;
  wg->name_ = *name;
  wg->on_event_ = std::move(on_event);
  // The device and the configuration end before the tunnel (Close).
  WireGuard* self = wg.get();
  auto events = [self](const char* event, const std::any& object) { self->OnEvent(event, object); };
  auto dev = wireguard::NewDevice(std::move(*tun), log, info.ProtocolMode, qv::RealClock(), 0, events);
  if (!dev.ok()) return dev.error().Wrap("new device");
  wg->device_ = std::move(*dev);
  wg->config_ = std::make_shared<NativeTunc>(std::make_shared<std::mutex>(), events, std::move(resolver));
  // A text the device would refuse is an error now, not a handshake
  // time-out later.
  if (Error e = wg->ConfigDevice(); !e.ok()) {
    wg->Close();
    return e;
  }
  if (Error e = wg->Up(mode); !e.ok()) {
    QVLOGLN("Failed to config TUN:", e);
    wg->Close();
    return e;
  }
  log.Info("Device started");
  // The first handshake goes out now rather than with the first packet: the
  // interface's up event reaches the device on its own task, so wait for it
  // a moment (bounded) before initiating.
  for (int i = 0; i < 40 && !wg->device_->IsUp(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  wg->Reconnect();
  wg->watching_.store(true);
  return wg;
}

WireGuard::~WireGuard() { Close(); }

Error WireGuard::Up(int mode) {
  if (config_->IsUp()) return Error();
  TunnelRoutes r = BuildRoutes(info_);
  Error e = config_->Setup(name_, info_.ClientIp, info_.ClientIpMask, info_.ClientIpv6, r.dns, info_.SplitDomain,
                           r.protected_routes, r.split, r.full);
  if (!e.ok()) {
    QVLOGLN("[-] failed to config tun", e);
    return e;
  }
  return ChangeMode(mode);
}

Error WireGuard::ChangeMode(int mode) {
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  return config_->SetMode(mode != 0 ? 1 : 0);
}

int WireGuard::Mode() {
  std::lock_guard lock(mu_);
  return mode_;
}

Error WireGuard::ConfigDevice() {
  auto ep = EndpointText(info_, [this](const std::string& a) { return resolver_.DNS64(a); });
  if (!ep.ok()) return ep.error().Wrap("config peer");
  {
    std::lock_guard lock(mu_);
    endpoint_ = *ep;
  }
  QVLOGLN("Config peer endpoint:", *ep);
  auto text = PeerConfigText(info_, *ep);
  if (!text.ok()) return text.error().Wrap("config peer");
  device_->IpcHandle(*text);
  return Error();
}

void WireGuard::UpdateEndpoint() {
  auto ep = EndpointText(info_, [this](const std::string& a) { return resolver_.DNS64(a); });
  auto pub = KeyBase64ToHex(info_.ServerPubilcKey);
  if (!ep.ok() || !pub.ok()) return;
  {
    std::lock_guard lock(mu_);
    if (*ep == endpoint_) return;
    endpoint_ = *ep;
  }
  QVLOGLN("Config peer endpoint:", *ep);
  device_->IpcHandle("set=1\npublic_key=" + *pub + "\nendpoint=" + *ep + "\n");
}

void WireGuard::OnEvent(const char* name, const std::any& object) {
  if (on_event_) on_event_(name, object);
  if (watching_.load()) RouteStatusChanged(name);
}

void WireGuard::RouteStatusChanged(std::string_view name) {
  if (name == wireguard::kRouteUp) {
    UpdateEndpoint();
    ReconnectLater();
  } else if (name == wireguard::kNetworkUp) {
    ReconnectLater();
  }
}

void WireGuard::ReconnectLater() {
  int64_t before = GetStats().last_handshake_ns;
  std::lock_guard lock(mu_);
  if (closed_) return;
  const bool waiting = pending_.has_value();
  pending_ = before;
  if (waiting) return;  // the pending renewal serves this event too
  wake_.notify_all();
  if (reconnector_.Joinable()) return;
  auto started = Thread::Start("vpn-reconnect", [this] { ReconnectLoop(); });
  // Out of threads: this event renews nothing; the keepalives and the next
  // event still do.
  if (!started.ok()) {
    QVLOGLN("Failed to start reconnect task:", started.error());
    pending_.reset();
    return;
  }
  reconnector_ = std::move(*started);
}

void WireGuard::ReconnectLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || pending_.has_value(); });
    // Close ends the waits; a cancelled wait renews nothing.
    if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return closed_; })) return;
    const int64_t before = *pending_;
    pending_.reset();
    lock.unlock();
    Reconnect();
    lock.lock();
    // The engine sends one initiation in any 2 s: after a handshake less
    // than a second before the event, the one above was not sent and the
    // status would stay Reasserting. Once more past that window, unless a
    // handshake completed meanwhile or a newer event takes over.
    if (wake_.wait_for(lock, std::chrono::milliseconds(1100), [this] { return closed_ || pending_.has_value(); })) {
      if (closed_) return;
      continue;
    }
    lock.unlock();
    if (GetStats().last_handshake_ns == before) Reconnect();
    lock.lock();
  }
}

void WireGuard::Reconnect() {
  if (!device_) return;
  device_->ForEachPeer([](wireguard::Peer& p) { (void)p.SendHandshakeInitiation(false); });  // results not needed
}

TunnelStats WireGuard::GetStats() {
  TunnelStats s;
  if (!device_) return s;
  for (const wireguard::PeerStatistics& p : device_->Statistics()) {
    s.sent += p.txBytes;
    s.received += p.rxBytes;
    s.handshake_delay_ns = p.handshakeDelayNano;
    s.last_handshake_ns = p.lastHandshakeNano;
  }
  return s;
}

std::string WireGuard::TunName() { return name_; }

void WireGuard::SetDnsAnswers(std::shared_ptr<const wireguard::dns::DomainMap> map, bool on) {
  if (!device_) return;
  // The map goes first, so answering never starts on an old one.
  if (map) device_->SetSplitDynamicDomain(std::move(map));
  device_->SetDnsProxy(on);
}

void WireGuard::Down() {
  if (config_) (void)config_->Close();  // always succeeds
}

void WireGuard::Close() {
  Thread reconnector;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    reconnector = std::move(reconnector_);
  }
  wake_.notify_all();
  if (config_) {
    if (Error e = config_->Close(); !e.ok()) QVLOGLN("[-] error tunc.Close", e);
  }
  if (device_) device_->Close();
  QVLOGLN("Shutting down");
  if (watching_.exchange(false)) {
    QVLOGLN("RemoveEventListener start");
    QVLOGLN("RemoveEventListener end");
  }
  reconnector.Join();
}

}  // namespace qv::vpn
