#include "qv/wifi/client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "qv/helper/convert.h"
#include "qv/service/logger.h"
#include "qv/wifi/facts.h"
#include "qv/wlan/state_backend.h"
#include "tool.h"

namespace qv::wifi {
namespace {

constexpr char kAirport[] =
    "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport";

bool GlobalUnicast4(const in_addr& a) {
  uint32_t v = ntohl(a.s_addr);
  uint8_t first = static_cast<uint8_t>(v >> 24);
  if (v == 0 || v == 0xFFFFFFFFu || first == 127 || first >= 224) return false;
  return (v & 0xFFFF0000u) != 0xA9FE0000u;  // not 169.254/16
}

bool GlobalUnicast6(const in6_addr& a) {
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
      IN6_IS_ADDR_MULTICAST(&a))
    return false;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return GlobalUnicast4(v4);
  }
  return true;
}

// The global-unicast addresses of the interface; false when it does not exist.
bool InterfaceAddresses(const std::string& name, Info& info) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  bool exists = false;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_name || name != i->ifa_name) continue;
    exists = true;
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (GlobalUnicast4(a->sin_addr) && ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) info.IPv4 = text;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (GlobalUnicast6(a->sin6_addr) && ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text))
        info.IPv6.push_back(text);
    }
  }
  ::freeifaddrs(all);
  return exists;
}

std::optional<int> Decimal(const std::string& s) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace

std::string Describe(const Info& i) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format("{{Enable:{} Connected:{} SSID:{} BSSID:{} AuthType:{} Channel:{} Safe:{} IPv4:{} IPv6:[{}] Signal:{}}}",
                     b(i.Enable), b(i.Connected), i.SSID, i.BSSID, i.AuthType, i.Channel, b(i.Safe), i.IPv4,
                     Join(i.IPv6), i.Signal);
}

NativeClient::NativeClient(ClientOptions options) : o_(std::move(options)) {}

std::unique_ptr<wlan::Backend> NativeClient::Wifi() {
  if (o_.wifi) return o_.wifi();
  return std::make_unique<wlan::StateBackend>(wlan::DefaultStatePath());
}

Info NativeClient::GetCurrentInfo() {
  // The airport report only adds the BSSID: when it fails, the facts of the
  // Wi-Fi layer still stand.
  ToolRun airport = RunTool(kAirport, {"-I"}, o_.timings.tool_timeout);
  if (!airport.err.ok()) QVLOGLN("airport -I:", airport.err);
  auto wifi = Wifi();
  WiFiInfo w = GetDefaultWiFi(*wifi);
  Info info;
  if (w.Name.empty() || !InterfaceAddresses(w.Name, info)) return {};
  QVLOG("wifi info: {{Name:{} Active:{} PowerOn:{} SSID:{} BSSID:{} Channel:{} RSSI:{} Security:{}}}", w.Name,
        w.Active, w.PowerOn, w.SSID, w.BSSID, w.Channel, w.RSSI, w.Security);
  if (airport.err.ok()) {
    auto kv = helper::StringToMap(airport.out);
    info.BSSID = kv["BSSID"];
  }
  info.Enable = w.PowerOn && w.Active;
  info.Connected = !w.SSID.empty();
  info.SSID = w.SSID;
  info.AuthType = SecurityName(w.Security);
  info.Channel = w.Channel;
  info.Safe = w.Security != 0;
  info.Signal = SignalLevel(w.RSSI);
  return info;
}

int NativeClient::Connect(const Settings& s) {
  // The password goes on standard input ("-" in its place), never on the
  // command line.
  std::vector<std::string> args = {"connect", s.Type, s.SSID};
  bool peap = Lower(s.Type) == "peap";
  if (peap) args.push_back(s.Username);
  args.push_back("-");
  ToolRun run = RunTool(o_.wlanjoin, args, o_.timings.tool_timeout, &s.Password);
  if (peap) QVLOGLN("wifi connect:", "[" + Join(args) + "]", run.out, run.err);
  if (!run.err.ok()) return kToolFailed;
  auto code = Decimal(run.out);
  if (!code) return kToolFailed;
  if (*code == 1) return kRejected;
  if (*code == 5) return kNoSuchNetwork;
  if (*code != 0) return kNotJoined;
  for (int i = 0; i < o_.timings.join_polls; ++i) {
    if (o_.clock->Sleep(o_.timings.join_poll, o_.stop)) return kNotJoined;
    Info info = GetCurrentInfo();
    if (info.Connected && info.SSID == s.SSID) return kJoined;
  }
  return kNotJoined;
}

int NativeClient::Disconnect(const std::string& ssid) {
  ToolRun run = RunTool(o_.wlanjoin, {"disconnect", ssid}, o_.timings.tool_timeout);
  if (!run.err.ok()) {
    QVLOG("Disconnect wifi err: {}, ssid: {}", run.err, ssid);
    return 1;
  }
  return 0;
}

int NativeClient::Remove(const std::string& ssid) {
  auto wifi = Wifi();
  std::string name = GetDefaultWiFi(*wifi).Name;
  if (!ValidInterfaceName(name)) name = "en0";
  ToolRun run = RunTool("/usr/sbin/networksetup", {"-removepreferredwirelessnetwork", name, ssid},
                        o_.timings.tool_timeout);
  QVLOG("Remove wifi config ssid: {}, result: {}, err:{}", ssid, run.out, run.err);
  return run.err.ok() ? 0 : 1;
}

std::vector<SSIDInfo> NativeClient::Scan() {
  auto wifi = Wifi();
  nlohmann::json list = nlohmann::json::parse(WiFiScan(*wifi), nullptr, false);
  std::vector<SSIDInfo> out;
  if (!list.is_array()) return out;
  for (const auto& n : list)
    if (n.is_object() && n.contains("ssid") && n["ssid"].is_string()) out.push_back({n["ssid"].get<std::string>()});
  return out;
}

}  // namespace qv::wifi
