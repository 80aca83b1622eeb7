/*
 * Builds application records from the process table: each running process becomes one record,
 * completed from its enclosing bundle when it has one. Paths are turned into file URLs and start
 * times into local time on the way.
 */
#include "objc_bridge/running_apps.h"

#include <time.h>

#include <ctime>
#include <string_view>

#include "qv/bundle/bundle.h"
#include "qv/proctable/proctable.h"

namespace objc_bridge {
namespace {

OsxApp AppOf(const qv::proctable::Process& p) {
  OsxApp app;
  app.SetExecutableUrl(FileUrl(p.executable, false));
  // The command name is the fallback, replaced below only by a bundle name that is not empty. A
  // negative start time leaves the launch date empty.
  app.SetLocalizedName(p.command);
  if (auto bundle = qv::bundle::EnclosingBundle(p.executable)) {
    app.SetBundleIdentifier(bundle->identifier);
    app.SetBundleUrl(FileUrl(bundle->path, true));
    if (!bundle->name.empty()) app.SetLocalizedName(bundle->name);
  }
  if (p.start_time >= 0) app.SetLaunchDate(FormatLocalTime(p.start_time));
  return app;
}

}  // namespace

std::string FileUrl(const std::string& path, bool is_folder) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Works on bytes, not characters, so "ü" in UTF-8 becomes "%C3%BC". The unsigned type keeps c >>
  // 4 within 0 to 15 as an index into `hex`.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // A folder path that already ends in "/" does not get a second one.
  if (is_folder && (out.empty() || out.back() != '/')) out.push_back('/');
  return out;
}

std::string FormatLocalTime(long long unix_seconds) {
  ::tzset();  // follow TZ as it is now
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<OsxApp> ActivatedApp() { return std::nullopt; }

std::vector<OsxApp> RunningApps() {
  std::vector<OsxApp> apps;
  for (const auto& p : qv::proctable::Running()) apps.push_back(AppOf(p));
  return apps;
}

std::string FindBundlePathWithIdentifier(const std::string& identifier) {
  // Only the bundle around this process's own executable is considered; other installed bundles
  // are not searched.
  auto bundle = qv::bundle::EnclosingBundle(qv::proctable::SelfExecutable());
  if (!bundle || bundle->identifier != identifier) return "";
  return bundle->path;
}

}  // namespace objc_bridge
