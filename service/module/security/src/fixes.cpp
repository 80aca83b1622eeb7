// The repairs the service makes itself, and the choice of which to run.
#include <unistd.h>

#include <cerrno>

#include "qv/helper/base.h"
#include "qv/paths.h"
#include "qv/process/tools.h"
#include "qv/security/security.h"
#include "qv/service/logger.h"
#include "run.h"

namespace qv::security {

using process::ShellQuote;
using process::ToolCommand;

namespace {

// The rest goes into a shell line unquoted, so each path in it must come through Domain.
std::string Defaults(const std::string& rest) { return ToolCommand("/usr/bin/defaults") + " " + rest; }
std::string Domain(const char* macos_path) { return ShellQuote(SystemPath(macos_path)); }

// No ".plist" at the end: defaults takes a path without it and works on the same file that the
// login-window checks read.
constexpr char kLoginWindow[] = "/Library/Preferences/com.apple.loginwindow";

// Each key here needs its branch in FixSecurityRisk, whose last return takes whatever is left: a
// key added only here would run FixAutoLockScreen. "wifi" and "antivirus" have checks but no
// repair.
bool Fixable(const std::string& key) {
  for (const char* k : {"guest", "codesign", "firewall", "password", "filevault", "remotelogin", "autologin",
                        "autolockscreen"}) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

// A write that fails leaves the setting as it was: that is the repair's
// failure, whatever the read that follows says.
Error Checker::FixGuest() const {
  auto w = run::Shell(Defaults("write " + Domain(kLoginWindow) + " GuestEnabled -bool FALSE"), o_.command_timeout);
  if (!w.ok()) return w.error.Wrap("defaults write GuestEnabled");
  // Only the success of this read counts; its output is not compared. Whether the setting now
  // passes is for the check that FixRisk runs afterwards.
  return run::Shell(Defaults("read " + Domain(kLoginWindow)), o_.command_timeout).error;
}

Error Checker::FixSystemPolicyControl() const {
  return run::Shell(ToolCommand("/usr/sbin/spctl") + " --master-enable", o_.command_timeout).error;
}

Error Checker::FixFirewall() const {
  // 1 is the lowest state that CheckFirewall accepts.
  auto w = run::Shell(Defaults("write " + Domain("/Library/Preferences/com.apple.alf") + " globalstate -int 1"),
                      o_.command_timeout);
  if (!w.ok()) return w.error.Wrap("defaults write globalstate");
  return run::Shell(Defaults("read " + Domain("/Library/Preferences/com.apple.alf.plist")), o_.command_timeout).error;
}

// Opening runs as the console user so that the profile appears in that user's session. Success
// means only that the file was opened: the setting changes once the user installs the profile, so
// a check right after can still show the risk.
Error Checker::openProfileForUser(const std::string& file) const {
  auto user = ConsoleUser();
  if (!user.ok()) return user.error();
  std::string base = o_.base_dir.empty() ? helper::GetCurrentPath() : o_.base_dir;
  return run::CmdAsUser(*user, "/usr/bin/open", {base + "/profile/" + file}, o_.command_timeout).error;
}

Error Checker::FixUserAuthorization() const { return openProfileForUser("screensaver.mobileconfig"); }

Error Checker::FixFileVault() const { return openProfileForUser("filevault.mobileconfig"); }

// Stops both things CheckRemoteLogin looks for, the ssh service and the screen-sharing listener. A
// failed unload is logged and does not keep the second command from running; "-w" makes the unload
// last across restarts.
Error Checker::FixRemoteLogin() const {
  auto ssh = run::Shell(ToolCommand("/bin/launchctl") + " unload -w " + Domain("/System/Library/LaunchDaemons/ssh.plist"),
                        o_.command_timeout);
  if (!ssh.ok()) QVLOG("stop remotelogin failed: {}\n", ssh.error);
  auto vnc = run::Shell(
      ToolCommand("/System/Library/CoreServices/RemoteManagement/ARDAgent.app/Contents/Resources/kickstart") +
          " -deactivate -configure -access -off",
      o_.command_timeout);
  if (!vnc.ok()) QVLOG("stop vnc failed: {}\n", vnc.error);
  return vnc.error;
}

Error Checker::FixAutoLogin() const {
  // Deleting a key that is not there is an error for defaults, so a failure is only logged and the
  // stored password is still removed.
  auto del = run::Shell(Defaults("delete " + Domain(kLoginWindow) + " autoLoginUser"), o_.command_timeout);
  if (!del.ok()) QVLOGLN("delete autoLoginUser key failed: ", del.error, del.output);
  // The stored automatic-login password; already gone is what the fix wants.
  const std::string kcpassword = SystemPath("/private/etc/kcpassword");
  if (::unlink(kcpassword.c_str()) != 0 && errno != ENOENT) {
    return Error("rm /private/etc/kcpassword failed: " + PathError("remove", kcpassword, errno).Text(), errno);
  }
  return run::Shell(Defaults("read " + Domain(kLoginWindow)), o_.command_timeout).error;
}

Error Checker::FixAutoLockScreen() const {
  // "-a" sets every power source, so both timers that CheckAutoLockScreen reads are meant to
  // become 5 minutes instead of 0.
  auto set = run::Shell(ToolCommand("/usr/bin/pmset") + " -a displaysleep 5", o_.command_timeout);
  if (!set.ok()) return set.error;
  return run::Shell(Defaults("read " + Domain("/Library/Preferences/com.apple.PowerManagement.plist")),
                    o_.command_timeout)
      .error;
}

// Entries that do not qualify are skipped rather than ending the search, so a later entry with the
// same key can still be used. Enable is not consulted.
Error Checker::FixSecurityRisk(const std::vector<SecurityConfig>& list, const std::string& key) const {
  for (const auto& entry : list) {
    if (entry.Key != key || !entry.Repairable) continue;
    if (!Fixable(key)) {
      QVLOGLN("unsupport fix type:", key);
      continue;
    }
    auto item = CheckByKey(key);
    // This is the check's own level, not the configured one. An unreadable setting is also level 0
    // and is not touched.
    if (!item || item->Level < 1) continue;  // nothing to repair
    if (key == "guest") return FixGuest();
    if (key == "codesign") return FixSystemPolicyControl();
    if (key == "firewall") return FixFirewall();
    if (key == "password") return FixUserAuthorization();
    if (key == "filevault") return FixFileVault();
    if (key == "remotelogin") return FixRemoteLogin();
    if (key == "autologin") return FixAutoLogin();
    // "autolockscreen" is the one key of Fixable not named above.
    return FixAutoLockScreen();
  }
  // Finding nothing to repair is no error, so FixRisk goes on to check the item again.
  return Error();
}

}  // namespace qv::security
