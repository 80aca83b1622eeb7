#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "qv/appmng/appmng.h"
#include "qv/bundle/bundle.h"
#include "qv/helper/file.h"
#include "qv/paths.h"
#include "qv/service/logger.h"
#include "qv/text.h"

namespace qv::appmng {
namespace {

constexpr auto kInventoryReuse = std::chrono::seconds(180);
constexpr char kTqzVersionFile[] = "/opt/vorq/tqz/data/meta/agent_version";

std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;  // an unreadable folder is passed over
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool IsDir(const std::string& real) {  // the link itself, never its target
  struct stat st {};
  return ::lstat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& real) {
  struct stat st {};
  return ::stat(real.c_str(), &st) == 0;
}

// Entries deeper than two levels below a search folder are not visited:
// "/Applications/Sub/X.app" is found, "/Applications/A/B/X.app" is not.
void Walk(const std::string& dir, int depth, std::vector<AppPackage>& found) {
  const std::string real = SystemPath(dir);
  if (!IsDir(real)) return;
  const std::string plist = dir + "/Contents/Info.plist";
  if (Exists(SystemPath(plist))) {
    size_t slash = dir.rfind('/');
    found.push_back({dir.substr(slash + 1), plist});
  }
  if (depth >= 2) return;
  for (const auto& name : SortedEntries(real)) Walk(dir + "/" + name, depth + 1, found);
}

std::string Get(const bundle::PlistStrings& keys, const char* key) {
  auto it = keys.find(key);
  return it == keys.end() ? "" : it->second;
}

}  // namespace

const std::vector<std::string>& AppSearchPaths() {
  static const std::vector<std::string> paths = {
      "/Applications", "/System/Library/CoreServices/Applications", "/Users/Shared/Applications",
      "/Library/Application Support", "/Library/Application Support/SkyGuard/SkyGuard Endpoint/Drivers"};
  return paths;
}

const std::map<std::string, std::map<std::string, std::string>>& CustomApps() {
  static const std::map<std::string, std::map<std::string, std::string>> apps = {
      {"com.vorq.tqz", {{"name", "TQZ"}, {"path", "/opt/vorq/tqz"}}}};
  return apps;
}

// Birth time of a file in Unix seconds; the status-change time where the
// file system keeps no birth time; 0 when it cannot be read.
int64_t BirthTime(const std::string& macos_path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, SystemPath(macos_path).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &stx) != 0) {
    return 0;
  }
  if (stx.stx_mask & STATX_BTIME) return stx.stx_btime.tv_sec;
  return stx.stx_ctime.tv_sec;
}

std::optional<DarwinInstalledApp> FetchAppInfoDefault(const AppPackage& pkg) {
  static const std::vector<std::string> kKeys = {
      "CFBundleExecutable", "CFBundleIdentifier", "CFBundleName", "CFBundleShortVersionString", "CFBundleVersion",
      "CFBundlePackageType", "DTCompiler", "CFBundleDevelopmentRegion", "LSMinimumSystemVersion",
      "LSApplicationCategoryType", "NSHumanReadableCopyright"};
  auto keys = bundle::ReadInfoPlistFile(SystemPath(pkg.PInfoABSPath), kKeys);
  if (!keys) return std::nullopt;
  DarwinInstalledApp app;
  app.Name = pkg.Name;
  size_t contents = pkg.PInfoABSPath.find("/Contents/");
  app.Path = pkg.PInfoABSPath.substr(0, contents);
  app.InstalledTS = BirthTime(app.Path);
  app.BundleExecutable = Get(*keys, "CFBundleExecutable");
  app.BundleIdentifier = Get(*keys, "CFBundleIdentifier");
  app.BundleName = Get(*keys, "CFBundleName");
  app.BundleShortVersion = Get(*keys, "CFBundleShortVersionString");
  app.BundleVersion = Get(*keys, "CFBundleVersion");
  app.BundlePackageType = Get(*keys, "CFBundlePackageType");
  app.Compiler = Get(*keys, "DTCompiler");
  app.DevelopmentRegion = Get(*keys, "CFBundleDevelopmentRegion");
  app.MinimumSystemVersion = Get(*keys, "LSMinimumSystemVersion");
  app.Category = Get(*keys, "LSApplicationCategoryType");
  app.Copyright = Get(*keys, "NSHumanReadableCopyright");
  return app;
}

std::optional<DarwinInstalledApp> Service::FetchAppInfo(const AppPackage& pkg) {
  if (pkg.Name != "TQZ") return FetchAppInfoDefault(pkg);
  auto version = helper::ReadFile(SystemPath(kTqzVersionFile));
  if (!version.ok()) return std::nullopt;
  DarwinInstalledApp app;
  app.BundleIdentifier = "com.vorq.tqz";
  app.Name = "TQZ";
  app.Path = CustomApps().at("com.vorq.tqz").at("path");
  app.BundleShortVersion = std::string(Trim(*version));
  app.InstalledTS = BirthTime(app.Path);
  return app;
}

std::vector<DarwinInstalledApp> Service::fetchInstalledApps(bool use_cache) {
  MutexLock lock(apps_mu_);
  const auto now = opts_.clock->Now();
  if (use_cache && apps_read_at_ && *apps_read_at_ + kInventoryReuse > now) return installed_apps_;
  std::vector<AppPackage> packages;
  for (const auto& folder : AppSearchPaths()) Walk(folder, 0, packages);
  std::vector<DarwinInstalledApp> apps;
  for (const auto& pkg : packages) {
    if (auto app = FetchAppInfo(pkg)) apps.push_back(std::move(*app));
  }
  for (const auto& [id, entry] : CustomApps()) {
    if (!checkAppInstalledCustom(id).ok()) continue;
    if (auto app = FetchAppInfo({entry.at("name"), ""})) apps.push_back(std::move(*app));
  }
  installed_apps_ = apps;
  apps_read_at_ = now;
  return apps;
}

namespace {

// Applications of the system itself are left out of reports and lists.
bool Reportable(const DarwinInstalledApp& app) { return app.BundleIdentifier.find("com.apple") == std::string::npos; }

std::string DisplayName(const DarwinInstalledApp& app) {
  if (!app.BundleName.empty()) return app.BundleName;
  return app.Name.ends_with(".app") ? app.Name.substr(0, app.Name.size() - 4) : app.Name;
}

}  // namespace

std::vector<SoftwareInfo> Service::GetAllInstalledSoftware() {
  std::vector<SoftwareInfo> out;
  for (const auto& app : fetchInstalledApps(false)) {
    if (!Reportable(app)) continue;
    out.push_back({DisplayName(app), app.BundleIdentifier, "", app.BundleShortVersion, app.InstalledTS, app.Path});
    QVLOGLN("installed software:", out.back().Name, out.back().BundleID, out.back().Version, out.back().Path);
  }
  return out;
}

void Service::doReport() {
  std::vector<AppInfoData> list;
  for (const auto& app : fetchInstalledApps(false)) {
    if (!Reportable(app)) continue;
    list.push_back({std::to_string(app.InstalledTS), app.BundleIdentifier, DisplayName(app), app.BundleShortVersion});
  }
  if (list.empty()) return;
  if (Error e = opts_.api->ReportAppInfo(ServiceContext(), list); !e.ok()) {
    QVLOGLN("report software info failed:", e);
    return;
  }
  QVLOG("report {} apps", list.size());
}

}  // namespace qv::appmng
