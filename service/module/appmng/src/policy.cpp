#include "qv/appmng/appmng.h"
#include "qv/gojson.h"
#include "qv/helper/path_exists.h"
#include "qv/paths.h"
#include "qv/service/logger.h"

namespace qv::appmng {
namespace {

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::string LastElement(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutApp(const std::string& name) {
  return name.ends_with(".app") ? name.substr(0, name.size() - 4) : name;
}

}  // namespace

Result<std::string> Service::checkAppInstalled(const std::string& bundle_id) {
  const std::string path = opts_.locate(bundle_id);
  // The Trash and mounted volumes (disk images, other disks) do not count.
  if (path.empty() || path.find(".Trash/") != std::string::npos || path.starts_with("/Volumes")) {
    return ErrCheckInstalled();
  }
  auto exists = helper::PathExists(SystemPath(path));
  if (!exists.ok() || !*exists) return ErrCheckInstalled();
  return path;
}

std::optional<AppAlarmData> Service::DoCheck() {
  AppAlarmData result;
  auto [policy, err] = opts_.api->FetchAppCtrlPolicy(ServiceContext());
  if (!err.ok()) {
    // Without a policy, fetched or cached, nothing was checked: no clean
    // result, and the last one stays in the cache.
    QVLOGLN("fetch software policy failed:", err);
    return std::nullopt;
  }
  const bool is_active = policy.IsActive;
  QVLOGLN("Software policy:", GoJson(ToJson(policy)));
  if (!policy.IsActive) {
    SetAlarmInfoCache(result, 1, true, is_active);
    return result;
  }
  for (const auto& entry : policy.SoftwareList) {
    std::string found;
    AppPackage pkg;
    for (const auto& part : SplitComma(entry.SoftwareID)) {
      std::string path;
      if (auto custom = CustomApps().find(part); custom != CustomApps().end()) {
        auto r = checkAppInstalledCustom(part);
        if (r.ok()) path = *r;
        pkg = {custom->second.at("name"), ""};
      } else {
        auto r = checkAppInstalled(part);
        if (r.ok()) path = *r;
        pkg = {LastElement(path), path + "/Contents/Info.plist"};
      }
      if (!path.empty()) {
        QVLOGLN("software installed:", part, path);
        found = path;
        break;
      }
    }
    if (!entry.ShouldInstall && !found.empty()) {
      AlarmAppInfoData a{false, "", entry.SoftwareID, entry.SoftwareName, "", entry.Level};
      if (auto app = FetchAppInfo(pkg)) {
        a.Version = app->BundleShortVersion;
        if (a.SoftwareName.empty()) a.SoftwareName = !app->BundleName.empty() ? app->BundleName : WithoutApp(pkg.Name);
      }
      result.SoftwareList.push_back(std::move(a));
    } else if (entry.ShouldInstall && found.empty()) {
      result.SoftwareList.push_back({true, "", entry.SoftwareID, entry.SoftwareName, "", entry.Level});
    }
  }
  if (!result.SoftwareList.empty()) result.EventType = 1;
  SetAlarmInfoCache(result, 1, true, is_active);
  reports_.Go("app-alarm-report", [api = opts_.api, ctx = ServiceContext(), result] {
    if (Error e = api->ReportAppAlarm(ctx, result); !e.ok()) QVLOGLN("report software alarm failed:", e);
  });
  return result;
}

AppAlarmCache Service::GetAlarmInfoCache() const {
  MutexLock lock(alarm_mu_);
  return alarm_cache_;
}

void Service::SetAlarmInfoCache(AppAlarmData data, int64_t action, bool do_report, bool is_active) {
  MutexLock lock(alarm_mu_);
  alarm_cache_.Data = std::move(data);
  alarm_cache_.Action = action;
  alarm_cache_.DoReport = do_report;
  alarm_cache_.IsActive = is_active;
}

}  // namespace qv::appmng
