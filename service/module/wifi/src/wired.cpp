// Handing a wired 802.1X profile to the console user. The profile holds the
// user's password, so it lives in a fresh folder only that user can open,
// for as short a time as the hand-over takes.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "qv/console/console.h"
#include "qv/process/tools.h"
#include "qv/service/logger.h"
#include "qv/wifi/client.h"
#include "qv/wifi/wired_profile.h"
#include "tool.h"

namespace qv::wifi {
namespace {

// The service's reverse-DNS identifier names the folder of its profiles.
constexpr char kBundleId[] = "com.quorvane.service";
constexpr char kFolderPrefix[] = "wired-";

struct Account {
  uid_t uid;
  gid_t gid;
};

Result<Account> LookUp(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Error("no account " + name);
  return Account{found->pw_uid, found->pw_gid};
}

void RemoveFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Writes the profile as a new file of a new 0700 folder; its path.
Result<std::string> WriteProfile(const std::string& root, const std::string& name, const std::string& text,
                                 std::string& folder) {
  ::mkdir(std::filesystem::path(root).parent_path().c_str(), 0755);
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir " + root, errno);
  std::string tmpl = root + "/" + kFolderPrefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return ErrnoError("mkdtemp " + tmpl, errno);
  folder = tmpl;
  std::string path = folder + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return ErrnoError("write " + path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return ErrnoError("close " + path, errno);
  return path;
}

// Gives the folder and the file to the account, through descriptors opened
// without following links.
Error GiveTo(const std::string& folder, const std::string& file, const Account& a) {
  for (const std::string& p : {folder, file}) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + p, errno);
    int rc = ::fchown(fd, a.uid, a.gid);
    int e = errno;
    ::close(fd);
    if (rc != 0) return ErrnoError("chown " + p, e);
  }
  return Error();
}

std::string TempDir(const std::string& given) {
  if (!given.empty()) return given;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

std::string WiredProfileRoot(const std::string& temp_dir) { return TempDir(temp_dir) + "/" + kBundleId; }

void RemoveLeftoverProfiles(const std::string& temp_dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(WiredProfileRoot(temp_dir), ec)) {
    if (e.path().filename().string().rfind(kFolderPrefix, 0) == 0 && e.is_directory(ec) && !e.is_symlink(ec))
      RemoveFolder(e.path().string());
  }
}

std::string NativeClient::ProfileRoot() const { return WiredProfileRoot(o_.temp_dir); }

int NativeClient::ConnectWired(const Settings& s) {
  if (s.TrustedServerNames.empty()) {
    QVLOG("ConnectWired: trusted server names is empty");
    return kWiredNotWritten;
  }
  config::CompanyInfo company = o_.company ? o_.company() : config::Share().Company;
  std::optional<Certificate> ca;
  if (company.EnableSelfSigned) ca = CertFromPEM(company.SelfSignedCert);
  ToolRun version = RunTool("/usr/bin/sw_vers", {"-productVersion"}, o_.timings.tool_timeout);
  bool global = SupportsGlobalEthernet(version.err.ok() ? version.out : "");
  std::string text = BuildWiredProfile(s.Username, s.Password, s.TrustedServerNames, ca, global);

  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.clock->Now().time_since_epoch()).count();
  std::string folder;
  auto path = WriteProfile(ProfileRoot(), "dunvise-wired-" + std::to_string(ns) + ".mobileconfig", text, folder);
  if (!path.ok()) {
    QVLOGLN("ConnectWired: wirte profile error:", path.error());
    if (!folder.empty()) RemoveFolder(folder);
    return kWiredNotWritten;
  }
  // Only the account that owns the console may see the profile: the user
  // name the desktop client stored is not trusted for this.
  auto user = o_.console_owner ? o_.console_owner() : console::Owner();
  Result<Account> account = user.ok() ? LookUp(*user) : Result<Account>(user.error());
  Error given = account.ok() ? GiveTo(folder, *path, *account) : account.error();
  if (!given.ok()) {
    QVLOGLN("ConnectWired: get current user error:", given);
    RemoveFolder(folder);
    return kNoConsoleUser;
  }
  ToolRun old = RunTool("/usr/bin/profiles", {"-R", "-p", kWiredProfileId}, o_.timings.tool_timeout);
  QVLOGLN("ConnectWired: remove old profile", old.out, old.err);
  ToolRun open = RunTool("/usr/bin/sudo", {"-u", *user, process::ResolveProgram("/usr/bin/open"), *path},
                         o_.timings.tool_timeout);
  if (!open.err.ok()) {
    QVLOGLN("ConnectWired: open profile:", open.err);
    RemoveFolder(folder);
    return kWiredOpenFailed;
  }
  auto remove_later = [clock = o_.clock, stop = o_.stop, wait = o_.timings.profile_lifetime, folder] {
    (void)clock->Sleep(wait, stop);  // stopping early removes it at once
    RemoveFolder(folder);
  };
  if (!o_.tasks || !o_.tasks->Go("wired-prof-rm", remove_later)) RemoveFolder(folder);
  return kWiredOffered;
}

}  // namespace qv::wifi
