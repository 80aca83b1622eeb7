// Running applications and bundles, as the platform's application interfaces
// give them. Here the process table (qv/proctable) supplies them: every
// process with an executable is an application; one inside an "X.app" bundle
// (qv/bundle) takes its name and identifier from X.app/Contents/Info.plist,
// any other its command name. There is no window system, so no application
// is ever frontmost.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace objc_bridge {

class OsxApp {
 public:
  const std::string& GetLocalizedName() const { return localized_name_; }
  void SetLocalizedName(std::string v) { localized_name_ = std::move(v); }
  const std::string& GetBundleIdentifier() const { return bundle_identifier_; }
  void SetBundleIdentifier(std::string v) { bundle_identifier_ = std::move(v); }
  const std::string& GetBundleUrl() const { return bundle_url_; }
  void SetBundleUrl(std::string v) { bundle_url_ = std::move(v); }
  const std::string& GetExecutableUrl() const { return executable_url_; }
  void SetExecutableUrl(std::string v) { executable_url_ = std::move(v); }
  // "yyyy-MM-dd HH:mm:ss" in the local time zone (TZ).
  const std::string& GetLaunchDate() const { return launch_date_; }
  void SetLaunchDate(std::string v) { launch_date_ = std::move(v); }

 private:
  std::string localized_name_, bundle_identifier_, bundle_url_, executable_url_, launch_date_;
};

// The service's own bundle identifier, as in its bundle's Info.plist.
inline constexpr const char* kShieldBundleIdentifier = "com.quorvane.shield";

std::optional<OsxApp> ActivatedApp();
// In ascending process-id order.
std::vector<OsxApp> RunningApps();
// The folder of the bundle with this identifier that the running executable
// lives in (the process's own bundle); empty when there is none.
std::string FindBundlePathWithIdentifier(const std::string& identifier);

// Helpers, exposed for tests.
// "file://" and the path with URL escapes; folders end with "/".
std::string FileUrl(const std::string& path, bool is_folder);
std::string FormatLocalTime(long long unix_seconds);

}  // namespace objc_bridge
