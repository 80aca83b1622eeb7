// The security baseline: checks of the Mac's own settings that the
// management server switches on item by item, each turned into a check item
// with a risk level, reported to the server, and the repairs the service
// can make itself. Runs as root; a command meant for the user at the screen
// runs as the owner of the console device only, never under a name someone
// handed in. Every command has a time limit: a tool that hangs gives a
// failed item, never a stuck check.
//
// Keeps no state between runs; a Checker and a Baseline may be used from
// several threads at once (the Baseline's report tasks are joined when it
// goes).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/error.h"
#include "qv/net/api.h"
#include "qv/task_group.h"
#include "qv/wifi/client.h"

namespace qv::security {

using net::PasswordComplexityConfig;
using net::SecurityConfig;

// One check's result.
struct CheckItem {
  std::string Name;  // the item key
  std::string Title;
  int Level = 0;  // 0 no risk; 1 low, 2 medium, 3 high
  std::string Message;
  std::string Link;
  bool Repairable = false;
  bool NeedManual = false;
  std::optional<nlohmann::json> Data;
};
// As reported to the server: "key", "level", "repairable", "manual", "data"
// (null when the check has no details).
void to_json(nlohmann::json& j, const CheckItem& item);

struct AntiVirusInfo {
  std::string AppName;
  bool AppExist = false;
  bool ProcessRunning = false;
  std::string Procs;
  std::string LatestVirusDefsDate;
};
// Under the field names themselves.
void to_json(nlohmann::json& j, const AntiVirusInfo& info);

struct CheckerOptions {
  // The limit of every command a check or fix runs.
  std::chrono::milliseconds command_timeout{30000};
  // The remote-screen probe: a TCP connection to this address and port.
  std::string probe_host = "127.0.0.1";
  int probe_port = 5900;
  std::chrono::milliseconds probe_timeout{3000};
  // The current Wi-Fi facts; empty: not connected.
  std::function<wifi::Info()> wifi_info;
  // The account at the console; empty: the owner of the console device.
  std::function<Result<std::string>()> console_user;
  // The macOS product version ("12.6.1"); empty: the device facts'.
  std::function<std::string()> os_version;
  // The service's folder, which holds "profile"; empty: the executable's.
  std::string base_dir;
  // The text of a translation key; empty: the current translations.
  std::function<std::string(std::string_view key)> translate;
};

// Item keys with a check, in the order of the table of checks.
extern const std::vector<std::string> kCheckKeys;

class Checker {
 public:
  explicit Checker(CheckerOptions options = {});

  // One item per enabled entry whose key has a check, in list order; a
  // risky item takes the entry's level.
  std::vector<CheckItem> CheckSecurityRisk(const std::vector<SecurityConfig>& list) const;
  // Repairs the first repairable entry of `key` whose setting is at risk.
  Error FixSecurityRisk(const std::vector<SecurityConfig>& list, const std::string& key) const;
  // Whether the console user must type a password to unlock the screen.
  bool HasLockScreenPassword() const;

  // The checks; each gives its own level for a risk.
  CheckItem CheckRemoteLogin() const;
  CheckItem CheckWifi() const;
  CheckItem CheckFileVault() const;
  CheckItem CheckFirewall() const;
  CheckItem CheckGuest() const;
  CheckItem CheckAutoLogin() const;
  CheckItem CheckUserAuthorization() const;
  CheckItem CheckSystemPolicyControl() const;
  CheckItem CheckAutoLockScreen() const;
  CheckItem CheckAntiVirus() const;
  // Not selected by any item key: offered beside the others.
  CheckItem CheckPasswordStrength(const PasswordComplexityConfig& settings) const;

  // The repairs.
  Error FixGuest() const;
  Error FixSystemPolicyControl() const;
  Error FixFirewall() const;
  Error FixFileVault() const;
  Error FixUserAuthorization() const;
  Error FixRemoteLogin() const;
  Error FixAutoLogin() const;
  Error FixAutoLockScreen() const;

  // A check by item key; none for a key without one.
  std::optional<CheckItem> CheckByKey(const std::string& key) const;

 private:
  struct LoginWindowRead;
  LoginWindowRead checkLoginWindowPlist() const;
  AntiVirusInfo checkSymantec() const;
  AntiVirusInfo check360() const;
  AntiVirusInfo checkProduct(const std::string& name, const std::string& bundle, const std::string& procs_line,
                             const std::string& defs_line, bool trim_defs) const;
  Error openProfileForUser(const std::string& file) const;
  std::string T(std::string_view key) const;
  CheckItem Item(const std::string& stem, bool risk, int level) const;
  CheckItem FileProblemItem(const std::string& stem, int problem) const;
  // Level 0 with the reason a setting could not be read.
  CheckItem Unread(const std::string& stem, const std::string& why) const;
  Result<std::string> ConsoleUser() const;

  CheckerOptions o_;
};

// Whether the policy's minimum length text ("policyAttributePassword matches
// '.{8,}+'") names a length, and which.
std::optional<uint64_t> PolicyMinLength(std::string_view content);

struct BaselineOptions {
  CheckerOptions checker;
  // The configured items; empty: GET /api/security/config (its cache when
  // the server cannot be asked).
  std::function<Result<std::vector<SecurityConfig>>()> config;
  // Posts the items; empty: POST /api/security/report.
  std::function<Error(const std::vector<CheckItem>& items)> report;
};

// What FixRisk gives: the item as its check sees it after the repair, or
// none when the key is not configured; or the repair's error.
struct FixResult {
  std::optional<CheckItem> item;
  Error error;
};

class Baseline {
 public:
  explicit Baseline(BaselineOptions options = {});
  ~Baseline();  // waits for the reports still being sent
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  // Runs the configured checks and starts their report without waiting.
  std::vector<CheckItem> CheckRisk();
  // Posts the items; a failure is logged.
  void ReportRisk(const std::vector<CheckItem>& items);
  FixResult FixRisk(const std::string& key);
  // The configured items; a failure is logged and counts as none.
  std::vector<SecurityConfig> Config();

  const Checker& checker() const { return checker_; }

 private:
  BaselineOptions o_;
  Checker checker_;
  TaskGroup reports_;  // the background reports; joined by the destructor
};

// The first entry with exactly this key.
std::optional<SecurityConfig> getSecurityConfigByKey(const std::vector<SecurityConfig>& list, const std::string& key);

}  // namespace qv::security
