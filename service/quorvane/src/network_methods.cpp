// Network methods of the front end and their background watchers.
#include <algorithm>

#include "qv/helper/base.h"
#include "qv/kvo/kvo.h"
#include "qv/net/api.h"
#include "qv/net/probe.h"
#include "qv/quorvane/quorvane.h"
#include "qv/quorvane/wifi_ip_report.h"
#include "qv/service/logger.h"
#include "qv/wifi/hidden_password.h"

namespace qv::quorvane {

// ---- Wi-Fi and wired methods, the wired, address and Wi-Fi watchers ----

namespace {

constexpr int kSecurityTriggerWifi = 16;  // published by connectWiFi
constexpr int kWifiBadRequest = 1;
// checkWiFiGuide
constexpr int kGuideInRange = 0;
constexpr int kGuideWifiOff = 2;
constexpr int kGuideAlreadyOn = 3;
constexpr int kGuideNoneInRange = 4;
// The gateway watch renews DHCP at this many failures in a row.
constexpr int kGatewayFailuresBeforeRenew = 3;
constexpr auto kPingNoAnswer = std::chrono::milliseconds(1000);

std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

template <class Repeated>
std::vector<std::string> ToVector(const Repeated& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

}  // namespace

wifi::NativeClient QuorVane::wifiClient() {
  const WifiOptions& w = hooks_.wifi;
  wifi::ClientOptions o;
  o.wlanjoin = w.wlanjoin.empty() ? helper::GetCurrentPath() + "/bin/wlanjoin" : w.wlanjoin;
  o.clock = w.clock;
  o.timings = w.client;
  o.stop = stop_;
  o.tasks = &tasks_;
  o.wifi = w.backend;
  o.temp_dir = w.temp_dir;
  return wifi::NativeClient(std::move(o));
}

grpc::Status QuorVane::GetWiFiStatus(grpc::ServerContext*, const ::server::EmptyRequest&,
                                     ::server::WiFiStatusResponse* reply) {
  wifi::Info info = wifiClient().GetCurrentInfo();
  auto* data = reply->mutable_data();
  if (info.Connected) {
    data->set_connected(true);
    data->set_ssid(info.SSID);
    data->set_bssid(info.BSSID);
    data->set_auth(info.AuthType);
    data->set_channel(info.Channel);
  }
  reply->set_code(0);
  return grpc::Status::OK;
}

grpc::Status QuorVane::ConnectWiFi(grpc::ServerContext*, const ::server::WiFiConnectRequest& req,
                                   ::server::CodeResponse* reply) {
  (void)kvo::Publish(kvo::kSecurityCheckTrigger, kSecurityTriggerWifi);  // without subscribers the value is lost
  if (req.ssid().empty()) {
    reply->set_code(kWifiBadRequest);
    return grpc::Status::OK;
  }
  std::string password = req.password();
  if (req.ishiddenpassword()) {
    auto revealed = wifi::RevealPassword(password, hooks_.wifi.hidden_password_key);
    if (!revealed.ok()) {
      QVLOGLN("ConnectWiFi: hidden password:", revealed.error());
      reply->set_code(kWifiBadRequest);
      return grpc::Status::OK;
    }
    password = std::move(*revealed);
  }
  wifi::NativeClient client = wifiClient();
  int code = client.Connect({req.ssid(), req.type(), req.username(), password, req.netaccesstype(), {}});
  reply->set_code(code);
  if (code == wifi::kJoined) {
    wifi::Info info = client.GetCurrentInfo();
    QVLOGLN("GetCurrentInfo", wifi::Describe(info));
    if (!info.IPv4.empty()) {
      go("wifi-join-rep", [this] {
        if (!hooks_.wifi.clock->Sleep(hooks_.wifi.connect_report_delay, stop_)) reportWifiIP(5);
      });
    }
  }
  return grpc::Status::OK;
}

grpc::Status QuorVane::DisconnectWiFi(grpc::ServerContext*, const ::server::WiFiDisconnectRequest& req,
                                      ::server::CodeResponse* reply) {
  if (req.ssid().empty()) {
    reply->set_code(kWifiBadRequest);
    return grpc::Status::OK;
  }
  wifi::NativeClient client = wifiClient();
  reply->set_code(client.Disconnect(req.ssid()));
  (void)client.Remove(req.ssid());  // forgetting is best effort
  return grpc::Status::OK;
}

grpc::Status QuorVane::CheckWiFiGuide(grpc::ServerContext*, const ::server::CheckWiFiGuideRequest& req,
                                      ::server::CodeResponse* reply) {
  std::vector<std::string> wanted = ToVector(req.ssids());
  if (wanted.empty()) {
    reply->set_code(kWifiBadRequest);
    return grpc::Status::OK;
  }
  QVLOGLN("CheckWiFiGuide: ssid list:", JoinList(wanted));
  wifi::NativeClient client = wifiClient();
  wifi::Info info = client.GetCurrentInfo();
  QVLOG("CheckWiFiGuide: wifi info: {}", wifi::Describe(info));
  auto is_wanted = [&](const std::string& s) { return std::find(wanted.begin(), wanted.end(), s) != wanted.end(); };
  if (!info.Enable) {
    reply->set_code(kGuideWifiOff);
    return grpc::Status::OK;
  }
  if (!info.SSID.empty() && is_wanted(info.SSID)) {
    reply->set_code(kGuideAlreadyOn);
    return grpc::Status::OK;
  }
  std::vector<wifi::SSIDInfo> found = client.Scan();
  std::vector<std::string> names;
  for (const auto& n : found) names.push_back(n.SSID);
  QVLOGLN("CheckWiFiGuide: scan result:", JoinList(names));
  bool any = std::any_of(names.begin(), names.end(), is_wanted);
  reply->set_code(any ? kGuideInRange : kGuideNoneInRange);
  return grpc::Status::OK;
}

grpc::Status QuorVane::RemoveWiFi(grpc::ServerContext*, const ::server::WiFiRemoveRequest& req,
                                  ::server::CodeResponse* reply) {
  if (req.ssids().empty()) {
    reply->set_code(kWifiBadRequest);
    return grpc::Status::OK;
  }
  wifi::NativeClient client = wifiClient();
  for (const auto& ssid : req.ssids()) (void)client.Remove(ssid);  // each is logged by the client
  reply->set_code(0);
  return grpc::Status::OK;
}

grpc::Status QuorVane::ConfigWiredNetwork(grpc::ServerContext*, const ::server::ConfigWiredRequest& req,
                                          ::server::CodeResponse* reply) {
  std::string password = req.password();
  if (req.ishiddenpassword()) {
    auto revealed = wifi::RevealPassword(password, hooks_.wifi.hidden_password_key);
    if (!revealed.ok()) {
      QVLOGLN("ConfigWiredNetwork: hidden password:", revealed.error());
      reply->set_code(kWifiBadRequest);
      return grpc::Status::OK;
    }
    password = std::move(*revealed);
  }
  wifi::Settings s{"", "", req.username(), password, req.netaccesstype(), ToVector(req.trustedservernames())};
  reply->set_code(wifiClient().ConnectWired(s));
  return grpc::Status::OK;
}

void QuorVane::reportWifiIP(int retries) {
  if (hooks_.session.report_wifi_ip) hooks_.session.report_wifi_ip(stop_, retries);
}

void QuorVane::checkCoA() {
  // The switch survives restarts through the cache while the server is away.
  const WifiOptions& w = hooks_.wifi;
  wired_enable_.store(w.load_wired_enable ? w.load_wired_enable().value_or(false) : false);
  go("wired-switch", [this] { wiredSwitchLoop(); });
  go("wired-gateway", [this] { gatewayLoop(); });
}

void QuorVane::wiredSwitchLoop() {
  const WifiOptions& w = hooks_.wifi;
  do {
    Result<bool> enable = w.wired_enable ? w.wired_enable(stop_) : Result<bool>(Error("no wired settings source"));
    if (enable.ok()) {
      wired_enable_.store(*enable);
      if (w.store_wired_enable) w.store_wired_enable(*enable);
    }
  } while (!w.clock->Sleep(w.wired_switch_every, stop_));
}

void QuorVane::gatewayLoop() {
  const WifiOptions& w = hooks_.wifi;
  int failures = 0;
  do {
    if (!wired_enable_.load()) {
      failures = 0;
      continue;
    }
    Result<WiredGateway> gw = w.default_wired_gateway ? w.default_wired_gateway()
                                                      : Result<WiredGateway>(Error("no wired gateway source"));
    if (!gw.ok()) continue;
    Result<std::chrono::milliseconds> rtt =
        w.ping ? w.ping(gw->address) : Result<std::chrono::milliseconds>(Error("no ping"));
    if (rtt.ok() && *rtt < kPingNoAnswer) {
      failures = 0;
      continue;
    }
    QVLOGLN("ping gateway failed, counter:", failures + 1);
    if (failures == kGatewayFailuresBeforeRenew - 1) {
      Error err = w.refresh_dhcp ? w.refresh_dhcp(gw->interface) : Error("no DHCP renewal");
      QVLOGLN("ping gateway failed, refresh dhcp: ", err);
    }
    ++failures;
  } while (!w.clock->Sleep(w.gateway_every, stop_));
}

void QuorVane::routineReportWifiIP() {
  const WifiOptions& w = hooks_.wifi;
  // In the job table like every other job: stopTask cancels it and waits
  // for a run in progress, so no run outlives the front end.
  task_->addJobWithLock(kJobReportIP, w.report_ip_every, [this] { reportWifiIP(0); });
  auto addrs = [&w] { return w.ipv4_addrs ? w.ipv4_addrs() : DeviceIPv4Addrs(); };
  std::vector<std::string> last = addrs();
  for (;;) {
    if (w.clock->Sleep(w.ip_watch_every, stop_)) break;
    std::vector<std::string> now = addrs();
    if (now == last) continue;
    QVLOGLN("device ip changed:", JoinList(last), JoinList(now));
    if (w.clock->Sleep(w.ip_change_settle, stop_)) break;
    reportWifiIP(5);
    last = std::move(now);
  }
  QVLOG("Routine ReportWifiIP stop");
}

void QuorVane::routineCheckWifiInfo() {
  const WifiOptions& w = hooks_.wifi;
  std::string last = wifiClient().GetCurrentInfo().SSID;
  for (;;) {
    if (w.clock->Sleep(w.wifi_watch_every, stop_)) break;
    std::string now = wifiClient().GetCurrentInfo().SSID;
    if (now == last) continue;
    if (hooks_.session.wifi_baseline) hooks_.session.wifi_baseline();
    last = std::move(now);
  }
  QVLOG("Routine CheckWifiInfo stop");
}

// ---- end of the Wi-Fi block ----

}  // namespace qv::quorvane
