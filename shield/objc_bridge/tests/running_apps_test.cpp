/*
 * Starts a real process from a temporary bundle and looks it up through RunningApps, to check its
 * names, URLs and launch date. Each test of the fixture gets its own folder and child process; the
 * last test covers the helpers that need no child.
 */
#include "objc_bridge/running_apps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "qv/process/process.h"
#include "qv/testkit/eventually.h"
#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
using shield_testing::TempDir;

constexpr const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.sleeper</string>
<key>CFBundleName</key><string>Schläfer</string>
</dict></plist>
)";

// A bundle "My Apps/Sleeper.app" whose executable is a copy of sleep.
class RunningAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_ / "My Apps/Sleeper.app";
    fs::create_directories(bundle_ / "Contents/MacOS");
    shield_testing::WriteFile(bundle_ / "Contents/Info.plist", kPlist);
    exe_ = bundle_ / "Contents/MacOS/sleeper";
    fs::copy_file("/bin/sleep", exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    qv::process::Command sleeper;
    sleeper.program = exe_.string();
    sleeper.args = {"30"};
    auto child = qv::process::Start(sleeper);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    child_ = std::move(*child);
    // Between fork and exec the child's /proc link still names the test binary, so a lookup made
    // too early would miss it. readlink adds no terminating zero, hence the string is built from
    // `n` bytes.
    ASSERT_TRUE(qv::testkit::Eventually([&] {  // until exec has happened
      char buf[4096];
      ssize_t n = ::readlink(("/proc/" + std::to_string(child_.Pid()) + "/exe").c_str(), buf, sizeof buf);
      return n > 0 && std::string(buf, n) == exe_.string();
    }));
  }
  std::optional<objc_bridge::OsxApp> Find() {
    // By executable: other tests may run a sleeper of the same bundle meanwhile.
    for (auto& app : objc_bridge::RunningApps()) {
      // Both sides are escaped URLs; the raw path would not match because of the blank in "My
      // Apps".
      if (app.GetExecutableUrl() == objc_bridge::FileUrl(exe_.string(), false)) return app;
    }
    return std::nullopt;
  }
  TempDir dir_;
  fs::path bundle_, exe_;
  qv::process::Child child_;  // killed and reaped when the test ends
};

TEST_F(RunningAppsTest, ListsAStartedProcessWithItsBundle) {
  auto app = Find();
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->GetBundleIdentifier(), "com.example.sleeper");
  EXPECT_EQ(app->GetLocalizedName(), "Schläfer");
  EXPECT_EQ(app->GetBundleUrl(), objc_bridge::FileUrl(bundle_.string(), true));
  EXPECT_NE(app->GetBundleUrl().find("My%20Apps/Sleeper.app/"), std::string::npos);
  EXPECT_NE(app->GetExecutableUrl().find("/Contents/MacOS/sleeper"), std::string::npos);
  // "yyyy-MM-dd" is 10 characters, the blank 1 and "HH:mm:ss" 8, which makes 19.
  EXPECT_EQ(app->GetLaunchDate().size(), 19u);
}

TEST_F(RunningAppsTest, LaunchDateFollowsTheTimeZone) {
  const char* old = ::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned; afterwards `old` only
  // tells whether TZ was set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  auto utc = Find();
  ::setenv("TZ", "XXX-5:30", 1);  // five and a half hours east
  // POSIX zone strings count hours west of Greenwich as positive, so the minus sign means east.
  auto east = Find();
  // TZ is restored before the assertions, since a failing ASSERT leaves the function and would
  // pass the changed zone on to later tests.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ASSERT_TRUE(utc && east);
  struct tm a {}, b {};
  ASSERT_TRUE(::strptime(utc->GetLaunchDate().c_str(), "%Y-%m-%d %H:%M:%S", &a));
  ASSERT_TRUE(::strptime(east->GetLaunchDate().c_str(), "%Y-%m-%d %H:%M:%S", &b));
  // timegm reads both local times as if they were UTC, so the process's start time cancels out and
  // only the zone offset remains: 18000 + 1800 = 19800 seconds.
  EXPECT_EQ(::timegm(&b) - ::timegm(&a), 5 * 3600 + 1800);
}

TEST(ShieldBundles, LookupAndUrls) {
  EXPECT_EQ(objc_bridge::FileUrl("/a b/ü", false), "file:///a%20b/%C3%BC");
  // The test binary does not run from a bundle with this identifier, so the lookup gives an empty
  // string.
  EXPECT_EQ(objc_bridge::FindBundlePathWithIdentifier("com.nobody.nothing"), "");
  EXPECT_FALSE(objc_bridge::ActivatedApp().has_value());
}

}  // namespace
