// The setting files the baseline reads (property lists, XML or binary) and
// the account password policy that pwpolicy prints, decoded into the few
// values the checks look at. Keys that are absent keep their zero value; a
// key with a value of another kind, or bytes that are not a property-list
// dictionary, are a decoding error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::security {

// /Library/Preferences/com.apple.alf.plist
struct Firewall {
  int64_t GlobalState = 0;  // "globalstate"
};
// /Library/Preferences/com.apple.loginwindow.plist
struct LoginWindow {
  bool GuestEnabled = false;  // "GuestEnabled"
  std::string AutoLoginUser;  // "autoLoginUser"
  std::string LastUserName;   // "lastUserName"
};
// /private/var/db/SystemPolicy-prefs.plist
struct SystemPolicy {
  std::string Enabled;  // "enabled"
};
// /Library/Preferences/com.apple.PowerManagement.plist
struct Power {
  int64_t DisplaySleepTimer = 0;  // "Display Sleep Timer"
};
struct PowerManagement {
  std::optional<Power> AC;       // "AC Power"
  std::optional<Power> Battery;  // "Battery Power"
};
// One entry of "policyCategoryPasswordContent".
struct PasswordPolicy {
  std::string Content;     // "policyContent"
  std::string Identifier;  // "policyIdentifier"
};

Result<Firewall> DecodeFirewall(std::string_view bytes);
Result<LoginWindow> DecodeLoginWindow(std::string_view bytes);
Result<SystemPolicy> DecodeSystemPolicy(std::string_view bytes);
Result<PowerManagement> DecodePowerManagement(std::string_view bytes);
// The property list after pwpolicy's first line (a heading, not part of it).
Result<std::vector<PasswordPolicy>> DecodePasswordPolicies(std::string_view pwpolicy_output);

// Why a setting file could not be used.
enum class FileProblem { kNone, kNotFound, kUndecodable };
// The file's bytes; kNotFound when it cannot be opened, kUndecodable when it
// is larger than a property list the readers take (1 MiB).
struct SettingFile {
  std::string bytes;
  FileProblem problem = FileProblem::kNone;
  Error error;  // the cause, for the log
};
SettingFile ReadSettingFile(const std::string& path);

}  // namespace qv::security
