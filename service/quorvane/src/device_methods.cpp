// --- Device, network and DNS methods -------------------------------------
// The machine's load as a stream, a snapshot of interfaces, routes and the
// VPN connection, the short network status, the system DNS servers, and the
// recommended DNS servers with delays measured on the spot.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include "qv/device/device.h"
#include "qv/i18n/i18n.h"
#include "qv/parallel.h"
#include "qv/quorvane/quorvane.h"
#include "qv/service/logger.h"
#include "qv/system/system.h"
#include "qv/thread.h"
#include "qv/vpn/manager.h"

namespace qv::quorvane {
namespace {

constexpr int kCodeInvalid = -2001;
constexpr int kDelayCeiling = 2000;  // ms: a slower site counts as this
constexpr size_t kLookupWorkers = 16;  // server and site pairs looked up at once

bool IsIP(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The URL's scheme: a letter, then letters, digits, "+", "-" or ".".
bool HasScheme(const std::string& url, size_t colon) {
  if (colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<long>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string SiteDomain(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || !HasScheme(url, colon) || url.compare(colon + 1, 2, "//") != 0) return url;
  std::string auth = url.substr(colon + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  std::string host;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) return url;
    host = auth.substr(1, close - 1);
  } else {
    host = auth.substr(0, auth.rfind(':'));
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return url;
  return host;
}

int ServerDelay(const std::vector<DNSSiteDelay>& sites) {
  if (sites.empty()) return 0;
  long sum = 0;
  for (auto& s : sites) {
    if (s.delay < 0 || s.delay > kDelayCeiling - 1) return -1;
    sum += s.delay;
  }
  return static_cast<int>(sum / static_cast<long>(sites.size()));
}

std::vector<DNSServerDelay> CheckDNSRecommendList(net::ITDNSConfig& config, const LookupFn& lookup, Clock& clock) {
  for (auto& site : config.WebSites) site.Domain = SiteDomain(site.URL);
  const auto start = clock.Mono();
  std::vector<DNSServerDelay> servers;
  for (auto& dns : config.DNS) {
    DNSServerDelay s{dns.Name, dns.Addr, 0, {}};
    for (auto& site : config.WebSites) s.websites.push_back({site.Name, 0});
    servers.push_back(std::move(s));
  }
  // A few pairs at a time, each timed from its own start; each task writes
  // only its own entry. A pair that would begin once the ceiling has passed
  // could only count as slow: it is not looked up and counts as the ceiling.
  const size_t sites = config.WebSites.size();
  Error e = RunBounded("dns-delay", servers.size() * sites, kLookupWorkers, [&](size_t k) {
    DNSSiteDelay& entry = servers[k / sites].websites[k % sites];
    const auto begun = clock.Mono();
    if (begun - start >= std::chrono::milliseconds(kDelayCeiling)) {
      entry.delay = kDelayCeiling;
      return;
    }
    auto addrs = lookup(config.WebSites[k % sites].Domain, servers[k / sites].ip);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Mono() - begun);
    // A failed lookup is -1 however long it took.
    entry.delay = (!addrs.ok() || addrs->empty()) ? -1 : static_cast<int>(std::min<long>(ms.count(), kDelayCeiling));
  });
  if (!e.ok()) {
    QVLOGLN("dns recommend:", e);
    for (auto& s : servers)
      for (auto& w : s.websites) w.delay = -1;
  }
  for (auto& s : servers) s.delay = ServerDelay(s.websites);
  return servers;
}

grpc::Status QuorVane::GetDeviceRuntimeStats(const ::server::EmptyRequest&, QuorVane_GetDeviceRuntimeStatsServer* stream) {
  // A sampler of the stream's own; the scheduled one is not touched.
  Context ctx = stop_.Child();
  device::RuntimeOptions o;
  o.cpu_window = hooks_.network.runtime_cpu_window;
  o.ctx = ctx;
  device::DarwinRuntime runtime(o);
  auto gone = [&] {
    grpc::ServerContext* c = stream->Context();
    return ctx.Cancelled() || (c && c->IsCancelled());
  };
  while (!gone()) {
    runtime.CollectRuntimeStats();
    ::server::DeviceRuntimeStats stats;
    stats.set_cpupercent(static_cast<float>(runtime.TakeOldest(device::kCpuPercent).value_or(0)));
    stats.set_mempercent(static_cast<float>(runtime.TakeOldest(device::kMemPercent).value_or(0)));
    (void)runtime.TakeOldest(device::kDiskPercent);  // collected, not sent
    (void)stream->Send(stats);  // a failed send ends nothing by itself
    // The pause, watched in short slices so that a client that leaves ends
    // the stream soon.
    const auto until = std::chrono::steady_clock::now() + hooks_.network.runtime_pause;
    while (!gone() && std::chrono::steady_clock::now() < until) {
      if (ctx.WaitFor(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(100),
                                                          until - std::chrono::steady_clock::now())))
        break;
    }
  }
  ctx.Cancel();
  QVLOGLN("Device runtime stream ended");
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetDeviceInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::DeviceInfoResponse* reply) {
  auto* data = reply->mutable_data();
  data->set_osversion(system::GetOSVersionName());
  vpn::Manager::View v = vpnManager().Read();
  auto* vpn = data->mutable_vpn();
  vpn->set_status(static_cast<::server::VpnStatus>(v.Status));
  const std::optional<vpn::Item>& node = v.Status == 0 ? v.SelectedItem : v.ConnectedItem;
  vpn->set_servername(node ? node->Name : "AUTO");
  if (v.Status != 0) {
    vpn->set_ip(v.Info.ClientIp);
    vpn->add_dns(v.Info.DNS);
    if (!v.Info.BackupDNS.empty()) vpn->add_dns(v.Info.BackupDNS);
  }
  for (auto& r : it_tools::GetRoutingTable()) {
    auto* out = data->add_routes();
    out->set_destination(r.Destination);
    out->set_netmask(r.Netmask);
    out->set_gateway(r.Gateway);
    out->set_interface(r.Interface);
  }
  it_tools::InterfacesOptions io;
  io.wifi = hooks_.network.wifi_facts;
  for (auto& i : it_tools::GetInterfaces(io)) {
    auto* out = data->add_interfaces();
    out->set_name(i.Name);
    out->set_type(i.Type);
    out->set_status(i.Status);
    for (auto& a : i.Ipv4) out->add_ipv4(a);
    for (auto& a : i.Ipv6) out->add_ipv6(a);
    out->set_mac(i.Mac);
    out->set_ssid(i.Ssid);
    out->set_signal(i.Signal);
    out->set_auth(i.Auth);
    out->set_gateway(i.Gateway);
    for (auto& d : i.Dns) out->add_dns(d);
    out->set_dhcp(i.Dhcp);
  }
  reply->set_code(0);
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetNetworkInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::NetworkInfoResponse* reply) {
  reply->set_code(0);
  auto* data = reply->mutable_data();
  vpn::Manager::View v = vpnManager().Read();
  if (v.Status != 0) {
    data->set_status(2);
    data->set_ip(v.Info.ClientIp);
    data->set_dns(v.Info.DNS);
    return grpc::Status::OK;
  }
  system::NetworkOptions o;
  o.current_wifi = hooks_.network.current_wifi;
  system::NetworkInfo n = system::GetNetworkInfo(o);
  if (!n.Online) {
    data->set_status(0);
    return grpc::Status::OK;
  }
  data->set_status(1);
  if (!n.IP.empty()) data->set_ip(n.IP.front());
  if (!n.DNS.empty()) data->set_dns(n.DNS.front().substr(0, n.DNS.front().find('%')));  // no link-local zone
  return grpc::Status::OK;
}

grpc::Status QuorVane::SetDNS(grpc::ServerContext*, const ::server::SetDNSRequest& req, ::server::CodeResponse* reply) {
  switch (req.type()) {
    case 0:
      it_tools::SetResolvers({});
      reply->set_code(0);
      break;
    case 1:
      if (!IsIP(req.ip())) {
        reply->set_code(kCodeInvalid);
        reply->set_message(i18n::Value("dns.ip.invalid"));
        break;
      }
      it_tools::SetResolvers({req.ip()});
      reply->set_code(0);
      break;
    default:
      reply->set_code(kCodeInvalid);
      reply->set_message("Invalid request");
  }
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetDNSRecommend(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::DNSRecommendResponse* reply) {
  auto config = net::GetITDNSConfig(stop_);
  if (!config.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, config.error().Text());
  auto* data = reply->mutable_data();
  bool enable = std::find(config->Type.begin(), config->Type.end(), "preferred") != config->Type.end();
  data->set_enable(enable);
  if (enable) {
    auto limit = hooks_.network.dns_lookup_limit;
    Context ctx = stop_;
    LookupFn lookup = [limit, ctx](const std::string& host, const std::string& server) {
      return it_tools::LookupHost(host, server, limit, ctx);
    };
    for (auto& s : CheckDNSRecommendList(*config, lookup)) {
      auto* item = data->add_items();
      item->set_name(s.name);
      item->set_ip(s.ip);
      item->set_delay(s.delay);
      for (auto& w : s.websites) {
        auto* site = item->add_websites();
        site->set_name(w.name);
        site->set_delay(w.delay);
      }
    }
  }
  reply->set_code(0);
  return grpc::Status::OK;
}

}  // namespace qv::quorvane
// --- end of device, network and DNS methods ------------------------------
