// The management server's API as the service calls it: settings, diagnosis
// targets, security baseline and triggers, device reports, Wi-Fi, DNS
// recommendations, logout, the feedback upload, and the relay of the desktop
// client's own requests. Each call makes a fresh management client and ends
// early once its context is cancelled.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/context.h"
#include "qv/error.h"
#include "qv/helper/compress.h"
#include "qv/net/http_client.h"

namespace qv::net {

struct DiagnoseItem {
  std::string Name, URL;
};
struct DiagnoseList {
  std::vector<DiagnoseItem> Public, Private;
  bool PrivateEnable = false;
};
struct PasswordComplexityConfig {
  std::vector<int> SpecialCharacterTypes;
  uint32_t MinLength = 0;
};
struct SecurityConfig {
  std::string Key;
  int Level = 0;
  bool Enable = false;
  std::string Link;
  bool Repairable = false;
  std::optional<PasswordComplexityConfig> PWDComplexity;
};
struct SecurityReportData {
  bool Pass = true;  // true when the reply does not say
};
struct TriggerTimer {
  int Interval = 0;
  std::array<std::string, 2> WorkingTimeRange;
};
struct TriggerConfig {
  std::optional<TriggerTimer> Timer;
  int Actions = 0;
};
struct SecurityTriggerConfig {
  int Modules = 0;
  std::optional<TriggerConfig> Global, Baseline, Process, Software;
};
struct SSIDItem {
  std::string Name, Type;
};
struct EmployeeConfig {
  bool Enable = false;
  std::vector<SSIDItem> SSIDList;
};
struct WiredConfig {
  bool Enable = false;
};
struct WiFiConfig {
  EmployeeConfig Employee;
  WiredConfig Wired;
};
struct ITDNSItem {
  std::string Name, Addr;
};
struct ITDNSWebSite {
  std::string Name, URL;
  std::string Domain;  // filled by the caller, never in JSON
};
struct ITDNSConfig {
  std::vector<std::string> Type;
  std::vector<ITDNSItem> DNS;
  std::vector<ITDNSWebSite> WebSites;
};

// The gateway's tunnel settings, in its answer to /vpn/conn.
struct VPNSetting {
  int MTU = 0;
  std::string DNS, BackupDNS;
  std::vector<std::string> SplitDomain, FullRoute, SplitRoute, FullRouteV6, SplitRouteV6;
  // Domain name to its address texts ("10.1.2.3/32").
  std::map<std::string, std::vector<std::string>> SplitDynamicDomain, SplitDynamicDomainV6;
};
// The `data` of the gateway's answer to /vpn/conn.
struct ConnectAnswer {
  std::string ClientIp;
  std::string ClientIpMask;  // a decimal number as text
  std::string ClientIpv6, ServerPubilcKey, PresharedKey, ProtocolVersion;
  VPNSetting Setting;
};
// Decoded as every record here: keys without regard to case, absent or null
// members left empty, a member of the wrong type an error.
Result<ConnectAnswer> DecodeConnectAnswer(const nlohmann::json& data);

// Cache keys of the last good answers, kept in the configuration.
inline constexpr char kSecurityConfigCache[] = "security.config";
inline constexpr char kSecurityTriggerCache[] = "security.trigger";

// GET /api/setting; stores the VPN domain (empty when the key is absent).
struct SettingResult {
  std::optional<nlohmann::json> data;
  std::optional<Response> resp;
  Error err;
};
[[nodiscard]] SettingResult GetSetting(const Context& ctx);

Result<DiagnoseList> GetDiagnoseList(const Context& ctx);
// Falls back to the cached answer when the request fails.
Result<std::vector<SecurityConfig>> GetSecurityConfig(const Context& ctx);
Result<SecurityReportData> SendSecurityList(const Context& ctx, const nlohmann::json& items);
// `facts`: a record's JSON object; one {"key", "value"} item per member.
Reply SendDeviceInfo(const Context& ctx, const nlohmann::json& facts, bool new_login);
Reply SendDeviceRuntime(const Context& ctx, const nlohmann::json& items);
Reply ReportWiFiIP(const Context& ctx, const std::vector<std::string>& addresses);
Result<WiFiConfig> GetWiFiSettings(const Context& ctx);
// Falls back to the cached answer when the request fails. The answer is
// decoded with DecodeSecurityTriggerConfig.
Result<SecurityTriggerConfig> GetSecurityTriggerConfig(const Context& ctx);

// Module bits of SecurityTriggerConfig::Modules.
inline constexpr int kModuleBaseline = 2;
inline constexpr int kModuleSoftware = 4;
inline constexpr int kModuleProcess = 8;
// The longest check interval taken, in minutes (a year); longer ones would
// overflow the scheduler's clock arithmetic.
inline constexpr int kMaxTriggerIntervalMinutes = 366 * 24 * 60;
// Decodes the trigger configuration's `data` (absent: the empty
// configuration) and refuses what the scheduler cannot act on: module bits
// other than 2, 4 and 8, negative or over-long intervals, and windows whose
// texts are not times of day ("H:MM:SS"), that give one side only, or that
// end before they start.
Result<SecurityTriggerConfig> DecodeSecurityTriggerConfig(const std::optional<nlohmann::json>& data);
// GET /api/logout, with "code" when not empty.
Reply Logout(const Context& ctx, const std::string& code);
Result<ITDNSConfig> GetITDNSConfig(const Context& ctx);

// The feedback upload: an archive of the service's log folders and of the
// named paths, uploaded as "quorvane-log.zip". Any other path is opened,
// walked and read with the calling account's own rights and without
// following links, so the archive holds only regular files that account may
// read (what is left out is logged). Uploads run one at a time, each with
// its own archive. When no archive can be made, the file of that name holds
// "compress log error: <why>" instead, so the user's text still arrives.
struct Feedback {
  int type = 0;
  std::string user_text;
  bool success = false;
  std::string info, diagnose, result;
  std::vector<std::string> paths;
  std::optional<uid_t> caller;  // none: only the service's own log folders
  helper::CompressLimits limits;
};
Reply SendFeedback(const Context& ctx, const Feedback& f);
// Folders whose files always go into a feedback archive.
std::vector<std::string> OwnLogFolders();

// The desktop client's request: with the management client and the common
// parameters when its host (and port) is the management host's, else with
// the plain client. Only http and https. The envelope is not decoded.
struct RelayResult {
  std::optional<HttpResult> resp;
  Error err;  // translated transport error
};
[[nodiscard]] RelayResult Http(const Context& ctx, const std::string& method, const std::string& url,
                               const std::string& body);

}  // namespace qv::net
