#include "qv/wifi/facts.h"

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "qv/gojson.h"

namespace qv::wifi {
namespace {

constexpr std::array<const char*, 14> kSecurityNames = {
    "None",          "WEP",           "WPA",        "WPA Mixed",          "WPA2",
    "Personal",      "Dynamic WEP",   "WPA Enterprise", "WPA Enterprise Mixed", "WPA2 Enterprise",
    "Enterprise",    "WPA3",          "WPA3 Enterprise", "WPA3 Transition"};

WiFiInfo FromState(const wlan::InterfaceState& s) {
  return {s.name, s.active, s.power_on, s.ssid, s.bssid, s.channel, s.rssi, s.security};
}

}  // namespace

std::string SecurityName(int security) {
  if (security < 0 || security >= static_cast<int>(kSecurityNames.size())) return "";
  return kSecurityNames[static_cast<size_t>(security)];
}

int SignalLevel(int rssi) {
  if (rssi == 0) return 0;
  if (rssi >= -55) return 3;
  if (rssi >= -68) return 2;
  return 1;
}

std::vector<WiFiInfo> GetWiFiInfo(wlan::Backend& wifi) {
  std::vector<WiFiInfo> out;
  for (const auto& s : wifi.Interfaces()) out.push_back(FromState(s));
  return out;
}

WiFiInfo GetDefaultWiFi(wlan::Backend& wifi) {
  auto name = wifi.DefaultInterface();
  if (!name) return {};
  auto s = wifi.Interface(*name);
  return s ? FromState(*s) : WiFiInfo{};
}

std::string WiFiScan(wlan::Backend& wifi) {
  auto name = wifi.DefaultInterface();
  nlohmann::json list = nlohmann::json::array();
  if (name) {
    auto found = wifi.Scan(*name, std::nullopt);
    if (found.ok())
      for (const auto& n : *found) list.push_back({{"ssid", n.ssid}});
  }
  return GoJson(list);
}

bool ValidInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace qv::wifi
