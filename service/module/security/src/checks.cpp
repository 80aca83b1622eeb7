// The checks of the baseline, one per item key.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "qv/console/console.h"
#include "qv/helper/base.h"
#include "qv/i18n/i18n.h"
#include "qv/paths.h"
#include "qv/process/tools.h"
#include "qv/security/plists.h"
#include "qv/security/security.h"
#include "qv/service/logger.h"
#include "qv/system/system.h"
#include "run.h"

namespace qv::security {

using process::ShellQuote;
using process::ToolCommand;

// Kept in step by hand with the branches of CheckByKey: a key listed here without a branch there
// would give no item.
const std::vector<std::string> kCheckKeys = {"remotelogin", "password", "wifi",     "filevault",      "firewall",
                                             "guest",       "autologin", "codesign", "autolockscreen", "antivirus"};

namespace {

constexpr char kLoginWindowPlist[] = "/Library/Preferences/com.apple.loginwindow.plist";
constexpr char kFirewallPlist[] = "/Library/Preferences/com.apple.alf.plist";
constexpr char kSystemPolicyPlist[] = "/private/var/db/SystemPolicy-prefs.plist";
constexpr char kPowerPlist[] = "/Library/Preferences/com.apple.PowerManagement.plist";

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Text of nothing but white space gives an empty string. For " a b \n" the first kept index is 1
// and the last is 3, so three characters, "a b", remain.
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Whether a TCP connection to host:port is accepted within the limit; the
// connection is closed at once.
bool Reachable(const std::string& host, int port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Only a numeric IPv4 address passes: inet_pton looks up no names, so "localhost" counts as
  // unreachable.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  // Non-blocking, so that connect returns at once and the wait happens in poll, where the limit
  // applies. Close-on-exec keeps the socket out of the commands this process starts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout gives 0 and a failure -1; both leave the answer at false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also makes the socket writable, so poll alone proves nothing.
      // SO_ERROR tells an accepted connection (0) from a failed one.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The Safe flag is not among these details; CheckWifi turns it into the item's level instead.
nlohmann::json WifiData(const wifi::Info& i) {
  return {{"enable", i.Enable}, {"connected", i.Connected}, {"ssid", i.SSID},       {"bssid", i.BSSID},
          {"auth_type", i.AuthType}, {"channel", i.Channel}, {"ipv4", i.IPv4},     {"ipv6", i.IPv6},
          {"signal", i.Signal}};
}

}  // namespace

// Title, Message and Link stay on this side and are not part of the report.
void to_json(nlohmann::json& j, const CheckItem& item) {
  j = {{"key", item.Name},
       {"level", item.Level},
       {"repairable", item.Repairable},
       {"manual", item.NeedManual},
       {"data", item.Data ? *item.Data : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& j, const AntiVirusInfo& a) {
  j = {{"AppName", a.AppName},
       {"AppExist", a.AppExist},
       {"ProcessRunning", a.ProcessRunning},
       {"Procs", a.Procs},
       {"LatestVirusDefsDate", a.LatestVirusDefsDate}};
}

// Either info is set or error holds text, not both. The header only declares this type, so its
// definition has to come before the functions that return it by value.
struct Checker::LoginWindowRead {
  std::optional<LoginWindow> info;
  std::string error;  // the translated reason when there is no info
};

Checker::Checker(CheckerOptions options) : o_(std::move(options)) {}

std::string Checker::T(std::string_view key) const { return o_.translate ? o_.translate(key) : i18n::Value(key); }

// Builds the translation keys from the stem: "security.firewall" at risk reads
// "security.firewall.title" and "security.firewall.unsafe" and takes the given level; without a
// risk it reads ".safe" and the level is 0.
CheckItem Checker::Item(const std::string& stem, bool risk, int level) const {
  CheckItem item;
  item.Title = T(stem + ".title");
  item.Message = T(stem + (risk ? ".unsafe" : ".safe"));
  item.Level = risk ? level : 0;
  return item;
}

// The problem comes as an int because security.h does not know the FileProblem type. Any value but
// kNotFound gives the decoding message. The level stays 0, so a setting that cannot be read is not
// counted as a risk and FixSecurityRisk leaves it alone.
CheckItem Checker::FileProblemItem(const std::string& stem, int problem) const {
  CheckItem item;
  item.Title = T(stem + ".title");
  item.Message = T(problem == static_cast<int>(FileProblem::kNotFound) ? "security.file.notfound"
                                                                       : "security.file.decode.error");
  return item;
}

// The reason is shown as it is, so callers pass text that is already translated, not a key.
CheckItem Checker::Unread(const std::string& stem, const std::string& why) const {
  CheckItem item;
  item.Title = T(stem + ".title");
  item.Message = why;
  return item;
}

Result<std::string> Checker::ConsoleUser() const { return o_.console_user ? o_.console_user() : console::Owner(); }

// Some keys differ from the names of their checks: "password" is about unlocking the screen and
// "codesign" about the system policy. Keys match exactly, including case.
std::optional<CheckItem> Checker::CheckByKey(const std::string& key) const {
  if (key == "remotelogin") return CheckRemoteLogin();
  if (key == "password") return CheckUserAuthorization();
  if (key == "wifi") return CheckWifi();
  if (key == "filevault") return CheckFileVault();
  if (key == "firewall") return CheckFirewall();
  if (key == "guest") return CheckGuest();
  if (key == "autologin") return CheckAutoLogin();
  if (key == "codesign") return CheckSystemPolicyControl();
  if (key == "autolockscreen") return CheckAutoLockScreen();
  if (key == "antivirus") return CheckAntiVirus();
  return std::nullopt;
}

CheckItem Checker::CheckRemoteLogin() const {
  auto r = run::Shell(ToolCommand("/usr/sbin/systemsetup") + " -getremotelogin", o_.command_timeout);
  // Lower-casing makes "Remote Login: Off" match, which leaves the decision to the port probe.
  // Successful output without "off" is already a risk, and the probe is then skipped.
  bool risk = r.ok() && Lower(r.output).find("off") == std::string::npos;
  // Remote login off (or unknown): a screen-sharing listener is a risk too.
  if (!risk) risk = Reachable(o_.probe_host, o_.probe_port, o_.probe_timeout);
  return Item("security.remotelogin", risk, 3);
}

CheckItem Checker::CheckWifi() const {
  wifi::Info info = o_.wifi_info ? o_.wifi_info() : wifi::Info{};
  CheckItem item;
  // No connection is level 0 with a text of its own; the Wi-Fi details are attached in both cases.
  // Without a wifi_info function the default Info is used.
  if (!info.Connected) {
    item.Title = T("security.wifi.title");
    item.Message = T("security.wifi.notconnect");
  } else {
    item = Item("security.wifi", !info.Safe, 1);
  }
  item.Data = WifiData(info);
  return item;
}

CheckItem Checker::CheckFileVault() const {
  auto r = run::Shell(ToolCommand("/usr/bin/fdesetup") + " status", o_.command_timeout);
  // A command that fails or runs out of time is shown with the "not found" text at level 0,
  // although no file is read here.
  if (!r.ok()) return FileProblemItem("security.filevault", static_cast<int>(FileProblem::kNotFound));
  std::string out = Lower(r.output);
  // Decryption counts as a risk while it is still running, since the disk is on its way to being
  // unencrypted.
  return Item("security.filevault", out.find("off") != std::string::npos || out.find("decryption") != std::string::npos,
              2);
}

CheckItem Checker::CheckFirewall() const {
  const std::string stem = "security.firewall";
  SettingFile f = ReadSettingFile(SystemPath(kFirewallPlist));
  if (f.problem != FileProblem::kNone) return FileProblemItem(stem, static_cast<int>(f.problem));
  auto fw = DecodeFirewall(f.bytes);
  if (!fw.ok()) return FileProblemItem(stem, static_cast<int>(FileProblem::kUndecodable));
  // An absent key decodes to 0 and so counts as off. A state of 0 gives level 2; states 1 and 2
  // both give level 0.
  CheckItem item = Item(stem, fw->GlobalState < 1, 2);
  item.Data = nlohmann::json{{"global_state", fw->GlobalState}};
  return item;
}

// Shared by the guest and automatic-login checks, which read the same file. A file over the size
// limit ends in the same decoding error as one with bad contents.
Checker::LoginWindowRead Checker::checkLoginWindowPlist() const {
  LoginWindowRead out;
  SettingFile f = ReadSettingFile(SystemPath(kLoginWindowPlist));
  if (f.problem == FileProblem::kNotFound) {
    out.error = T("security.file.notfound");
    return out;
  }
  if (f.problem == FileProblem::kNone) {
    auto w = DecodeLoginWindow(f.bytes);
    if (w.ok()) {
      out.info = *w;
      return out;
    }
  }
  out.error = T("security.file.decode.error");
  return out;
}

CheckItem Checker::CheckGuest() const {
  auto lw = checkLoginWindowPlist();
  if (!lw.info) return Unread("security.guest", lw.error);
  CheckItem item = Item("security.guest", lw.info->GuestEnabled, 3);
  // The account names go along as details and reach the server with the report; only GuestEnabled
  // decides the level.
  item.Data = nlohmann::json{{"guest_enabled", lw.info->GuestEnabled},
                             {"auto_login_user", lw.info->AutoLoginUser},
                             {"last_user_name", lw.info->LastUserName}};
  return item;
}

CheckItem Checker::CheckAutoLogin() const {
  auto lw = checkLoginWindowPlist();
  if (!lw.info) return Unread("security.autologin", lw.error);
  // An absent key decodes to an empty name, which means that no automatic login is set.
  return Item("security.autologin", !lw.info->AutoLoginUser.empty(), 3);
}

CheckItem Checker::CheckUserAuthorization() const { return Item("security.password", !HasLockScreenPassword(), 3); }

CheckItem Checker::CheckSystemPolicyControl() const {
  const std::string stem = "security.codesign";
  SettingFile f = ReadSettingFile(SystemPath(kSystemPolicyPlist));
  if (f.problem != FileProblem::kNone) return FileProblemItem(stem, static_cast<int>(f.problem));
  auto sp = DecodeSystemPolicy(f.bytes);
  if (!sp.ok()) return FileProblemItem(stem, static_cast<int>(FileProblem::kUndecodable));
  // Only the exact text "yes" passes. An absent key decodes to an empty string and is therefore a
  // risk.
  return Item(stem, sp->Enabled != "yes", 1);
}

CheckItem Checker::CheckAutoLockScreen() const {
  const std::string stem = "security.autolockscreen";
  SettingFile f = ReadSettingFile(SystemPath(kPowerPlist));
  if (f.problem != FileProblem::kNone) return FileProblemItem(stem, static_cast<int>(f.problem));
  auto pm = DecodePowerManagement(f.bytes);
  if (!pm.ok()) return FileProblemItem(stem, static_cast<int>(FileProblem::kUndecodable));
  // A timer of 0 means the display never sleeps. A power source missing from the file is ignored,
  // but one that is present without a timer decodes to 0 and is a risk. AC at 10 with Battery at 0
  // gives level 1.
  bool risk = (pm->AC && pm->AC->DisplaySleepTimer == 0) || (pm->Battery && pm->Battery->DisplaySleepTimer == 0);
  return Item(stem, risk, 1);
}

// Three independent probes: the application's folder, its processes and its definitions line. One
// that fails leaves its field at the default and does not stop the others.
AntiVirusInfo Checker::checkProduct(const std::string& name, const std::string& bundle, const std::string& procs_line,
                                    const std::string& defs_line, bool trim_defs) const {
  AntiVirusInfo info;
  info.AppName = name;
  info.AppExist = ::access(SystemPath(bundle).c_str(), F_OK) == 0;
  auto procs = run::Shell(procs_line, o_.command_timeout);
  // With no matching process the last grep prints nothing and exits with 1, so ProcessRunning
  // stays false whether the result counts as failed or as empty.
  if (procs.ok()) {
    info.ProcessRunning = !procs.output.empty();
    info.Procs = procs.output;
  }
  auto defs = run::Shell(defs_line, o_.command_timeout);
  if (defs.ok()) {
    // The text between the first and the second "=".
    size_t eq = defs.output.find('=');
    // A line "key = a = b" gives " a ", or "a" when trimmed. Without a second "=" the rest of the
    // output is taken; without any, the field stays empty.
    if (eq != std::string::npos) {
      std::string_view rest = std::string_view(defs.output).substr(eq + 1);
      std::string_view part = rest.substr(0, rest.find('='));
      info.LatestVirusDefsDate = trim_defs ? Trim(part) : std::string(part);
    }
  }
  return info;
}

// The "\|" is grep's alternation, kept intact by the raw string. "grep -v grep" drops the
// searching grep itself, whose own command line contains the names. The path has spaces and must
// be quoted for the shell.
AntiVirusInfo Checker::checkSymantec() const {
  return checkProduct(
      "Symantec Endpoint Protection", "/Applications/Symantec Solutions/Symantec Endpoint Protection.app",
      R"(ps ax | grep "SymDaemon\|SymSharedSettingsd" | grep -v grep)",
      "cat " + ShellQuote(SystemPath("/Library/Application Support/Symantec/Silo/MES/Definitions/virusdefs/definfo.dat")) +
          " | grep CurDefs",
      false);
}

AntiVirusInfo Checker::check360() const {
  return checkProduct("360Safe", "/Applications/360Safe.app", R"(ps ax | grep "360SafeDaemon\|360SafeTray" | grep -v grep)",
                      "cat " + ShellQuote(SystemPath("/Library/Application Support/Qihoo/360Safe/Config/config.ini")) +
                          " | grep VS_LibCurVerTime",
                      true);
}

// One running product is enough for level 0. An installed product whose processes are not running
// does not help, as AppExist is only reported.
CheckItem Checker::CheckAntiVirus() const {
  AntiVirusInfo symantec = checkSymantec();
  AntiVirusInfo q360 = check360();
  CheckItem item = Item("security.anti-virus", !symantec.ProcessRunning && !q360.ProcessRunning, 3);
  item.Data = nlohmann::json{{"symantec", symantec}, {"360", q360}};
  return item;
}

// An unknown console user, or a preference that cannot be read, gives true, and
// CheckUserAuthorization then shows no risk.
bool Checker::HasLockScreenPassword() const {
  std::string version = o_.os_version ? o_.os_version() : system::GetInfo().Version;
  // atoi stops at the first character that is not a digit: "12.6.1" gives major 12, then "6.1"
  // gives minor 6. A version without a dot keeps minor 0.
  int major = std::atoi(version.c_str());
  int minor = 0;
  if (size_t dot = version.find('.'); dot != std::string::npos) minor = std::atoi(version.c_str() + dot + 1);
  auto user = ConsoleUser();
  if (!user.ok()) return true;
  QVLOGLN("Current username", *user);
  // Tries to authenticate the user with an empty password. Success means the account has none, so
  // there is nothing to type at the lock screen whatever the preference says.
  auto r = run::Cmd("/usr/bin/dscl", {".", "-authonly", *user, ""}, o_.command_timeout);
  QVLOG("verify empty password err: {}, out: {}", r.error, r.output);
  if (r.ok()) return false;
  // The preference is consulted up to 10.12 only: 10.13 returns here by its minor number, 11.0 by
  // its major.
  if (major > 10 || minor > 12) return true;
  // The preference belongs to each user. Read as root, it would be root's own value, so the
  // command runs as the console user.
  auto ask = run::ShellAsUser(*user, ToolCommand("/usr/bin/defaults") + " read com.apple.screensaver askForPassword",
                              o_.command_timeout);
  if (!ask.ok()) return true;
  return ask.output != "0";
}

std::vector<CheckItem> Checker::CheckSecurityRisk(const std::vector<SecurityConfig>& list) const {
  std::vector<CheckItem> out;
  for (const auto& entry : list) {
    if (!entry.Enable) continue;
    auto item = CheckByKey(entry.Key);
    // A key without a check is passed over and leaves no item, so the result can be shorter than
    // the list of enabled entries.
    if (!item) continue;
    item->Name = entry.Key;
    item->Link = entry.Link;
    item->Repairable = entry.Repairable;
    // The check's own level only says whether there is a risk. A guest account found at 3 with a
    // configured level of 1 is reported as 1; a level of 0 stays.
    if (item->Level > 0) item->Level = entry.Level;
    // The repairs of these two only open a profile, which the user must then install.
    if (entry.Key == "password" || entry.Key == "filevault") item->NeedManual = true;
    out.push_back(std::move(*item));
  }
  return out;
}

// Enable and Repairable are not looked at, so a disabled entry is found too. The caller gets a
// copy.
std::optional<SecurityConfig> getSecurityConfigByKey(const std::vector<SecurityConfig>& list, const std::string& key) {
  for (const auto& entry : list) {
    if (entry.Key == key) return entry;
  }
  return std::nullopt;
}

}  // namespace qv::security
