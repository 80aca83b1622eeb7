// Wi-Fi facts of the Wi-Fi layer: the interfaces with their association, the
// names of the security numbers, signal levels, and the scan as JSON text.
#pragma once

#include <string>
#include <vector>

#include "qv/wlan/backend.h"

namespace qv::wifi {

// The name of a platform Wi-Fi security number (0 "None" to 13 "WPA3
// Transition"); the empty text outside the table.
std::string SecurityName(int security);

// The signal level shown for an RSSI: 0 for 0, 3 from -55 up, 2 from -68 to
// -56, 1 below -68.
int SignalLevel(int rssi);

// One Wi-Fi interface as the network facts read it.
struct WiFiInfo {
  std::string Name;
  bool Active = false;
  bool PowerOn = false;
  std::string SSID;
  std::string BSSID;
  int Channel = 0;
  int RSSI = 0;
  int Security = 0;
};

std::vector<WiFiInfo> GetWiFiInfo(wlan::Backend& wifi);
// The default interface's facts; all empty when there is none.
WiFiInfo GetDefaultWiFi(wlan::Backend& wifi);
// The networks in range on the default interface as [{"ssid": name}, ...]
// (no power-on; a scan error lists nothing); "[]" without an interface.
std::string WiFiScan(wlan::Backend& wifi);

// An interface name fit to hand to a tool: 1 to 15 letters, digits, '.',
// '_' or '-', not starting with '-'.
bool ValidInterfaceName(const std::string& name);

}  // namespace qv::wifi
