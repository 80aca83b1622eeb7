// User-started installs with the tool stand-ins: packages through the
// signature check and the installer, disk images through loop mounts.
#include "qv/appmng/user_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "qv/appmng/tool_runner.h"
#include "qv/testkit/eventually.h"

namespace qv::appmng {
namespace {

using namespace std::chrono_literals;
using testing::Exists;

class UserInstallTest : public ::testing::Test {
 public:
  UserInstallOptions Options() {
    UserInstallOptions o;
    o.clock = &clock_;
    o.staging_dir = box_.Dir("staging");
    o.applications_dir = box_.Root() + "/Applications";
    // The checks run through sudo as this account: the test runs as root.
    o.console_user = [] { return Result<std::string>(std::string("root")); };
    o.user_id = [](const std::string&) { return Result<uid_t>(uid_t{4242}); };
    o.check_installed = [this](const std::string& id) {
      return id == "com.foo" && Exists(box_.Root() + "/Applications/Foo.app") ? Error() : Error("check install failed");
    };
    o.os_major = [] { return 13; };
    o.dmg_poll = 2s;
    o.dmg_timeout = 300s;
    return o;
  }
  // Waits for the key to leave status 0 (the installs run on their own thread).
  int Finished(UserInstaller& u, const std::string& key, bool check = false) {
    int status = -1;
    testkit::Eventually(
        [&] {
          auto t = UnmarshalInstallStatus(u.tasks().Get(key).value_or("0_0"));
          return t.ok() && t->Status != kInstalling;
        },
        60s);
    auto s = u.GetInstallTaskInfo(key, {"com.foo", "", "", "", check});
    if (s.ok()) status = *s;
    return status;
  }

  testing::Sandbox box_;
  ManualClock clock_{Clock::WallTime(1000000s)};
};

TEST_F(UserInstallTest, PathsAndNamesThatAreRefused) {
  UserInstaller u(Options());
  std::string pkg = box_.MakePkg("ok.pkg", "Foo.app", true);
  std::filesystem::copy_file(pkg, box_.Dir("CAPS.PKG"));
  std::filesystem::copy_file(pkg, box_.Dir("caps.Dmg"));
  std::filesystem::copy_file(pkg, box_.Dir("other.pkg"));
  ASSERT_EQ(chown(box_.Dir("other.pkg").c_str(), 12345, 12345), 0);
  std::filesystem::create_symlink(pkg, box_.Dir("link.pkg"));
  std::filesystem::create_directories(box_.Dir("sub"));
  ASSERT_EQ(mkfifo(box_.Dir("fifo.pkg").c_str(), 0644), 0);  // with no writer an open that blocks never returns
  struct Case {
    std::string path, error;
  } cases[] = {
      {box_.Dir("missing.pkg"), "package not exist"},
      {"", "package not exist"},
      {box_.Dir("CAPS.PKG"), "unsupported install package type: .PKG"},
      {box_.Dir("caps.Dmg"), "unsupported install package type: .Dmg"},
      {box_.Dir("sub"), "unsupported install package type: "},
      {box_.Dir("link.pkg"), "package refused"},
      {box_.Dir("sub/../ok.pkg"), "package refused"},
      {box_.Dir("other.pkg"), "package refused: owned by neither root nor the console user"},
      {box_.Dir("fifo.pkg"), "package refused: not a regular file"},
  };
  for (const Case& c : cases) {
    Error e = u.DoInstall(c.path, "k", {}, Context::Background());
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << c.path << ": " << e.Text();
    EXPECT_FALSE(u.tasks().Get("k")) << c.path;
  }
  // A file of the console user is taken.
  ASSERT_EQ(chown(box_.Dir("other.pkg").c_str(), 4242, 4242), 0);
  EXPECT_TRUE(u.DoInstall(box_.Dir("other.pkg"), "k", {}, Context::Background()).ok());
  Finished(u, "k");
}

TEST_F(UserInstallTest, PackageInstallsOnlyWithATrustedSignature) {
  UserInstaller u(Options());
  std::string signed_pkg = box_.MakePkg("signed.pkg", "Foo.app", true);
  std::string unsigned_pkg = box_.MakePkg("unsigned.pkg", "Foo.app", false);
  struct Case {
    const char* name;
    std::string path;
    bool trust;
    int status;
  } cases[] = {
      {"unsigned", unsigned_pkg, true, kInstallFailed},
      {"signed by an untrusted CA", signed_pkg, false, kInstallFailed},
      {"signed and trusted", signed_pkg, true, kInstallSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(box_.ToolRoot() + "/Library/Security/PackageAnchors.pem");
    if (c.trust) box_.TrustPackageCA();
    ASSERT_TRUE(u.DoInstall(c.path, c.name, {}, Context::Background()).ok());
    EXPECT_EQ(Finished(u, c.name, true), c.status);
    EXPECT_EQ(Exists(box_.Root() + "/Applications/Foo.app"), c.status == kInstallSuccess);
  }
  // The installer ran once, on a copy in the private folder, now removed.
  std::string log = box_.InstallerLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_NE(log.find(box_.Dir("staging") + "/"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(box_.Dir("staging")));
  struct stat st {};
  ASSERT_EQ(stat(box_.Dir("staging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
}

TEST_F(UserInstallTest, StatusAnswersAndASecondStartWhileRunning) {
  UserInstallOptions o = Options();
  o.install_timeout = 600s;
  UserInstaller u(o);
  box_.TrustPackageCA();
  box_.SetInstallerMode("hang");
  std::string pkg = box_.MakePkg("p.pkg", "Foo.app", true);
  ASSERT_TRUE(u.DoInstall(pkg, "k", {}, Context::Background()).ok());
  EXPECT_EQ(*u.GetInstallTaskInfo("k", {}), kInstalling);
  EXPECT_EQ(u.DoInstall(pkg, "k", {}, Context::Background()).Text(), "package is installing");
  auto none = u.GetInstallTaskInfo("nope", {});
  EXPECT_TRUE(!none.ok() && none.error().Is(ErrInstallTaskNotExist));
  // A finished install answers 3 unless the check by bundle id is asked for.
  u.tasks().SetRaw("done", "1_5");
  EXPECT_EQ(*u.GetInstallTaskInfo("done", {"com.foo", "", "", "", false}), kInstallUnknown);
  EXPECT_EQ(*u.GetInstallTaskInfo("done", {"com.foo", "", "", "", true}), kInstallFailed);  // not installed
  std::filesystem::create_directories(box_.Root() + "/Applications/Foo.app");
  EXPECT_EQ(*u.GetInstallTaskInfo("done", {"com.foo", "", "", "", true}), kInstallSuccess);
  EXPECT_EQ(*u.GetInstallTaskInfo("done", {"", "", "", "", true}), kInstallUnknown);
  u.tasks().SetRaw("junk", "x");
  EXPECT_EQ(*u.GetInstallTaskInfo("junk", {}), kInstallUnknown);
  // The destructor ends the hanging installer.
}

class DiskImageTest : public UserInstallTest {};

TEST_F(DiskImageTest, CompletedCopyEndsWithSuccessAndTheImageDetached) {
  UserInstaller u(Options());
  std::string dmg = box_.MakeDmg("foo.dmg", "Foo.app", true);
  ASSERT_TRUE(u.DoInstall(dmg, "k", {}, Context::Background()).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return box_.MountsHere() == 1; }, 60s));
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));  // the first pass found no copy
  // A copy that misses a file, then one with a changed file: not complete.
  std::string mounted;
  for (auto& e : std::filesystem::directory_iterator(box_.Root() + "/Volumes")) mounted = e.path();
  std::string app = box_.Root() + "/Applications/Foo.app";
  std::filesystem::copy(mounted + "/Foo.app", app, std::filesystem::copy_options::recursive);
  std::filesystem::remove(app + "/Contents/MacOS/run");
  EXPECT_FALSE(BundleCopyComplete(mounted + "/Foo.app", app));
  EXPECT_FALSE(BundleCopyView(mounted + "/Foo.app", app)) << "a missing file needs no hashing to tell";
  std::ofstream(app + "/Contents/MacOS/run") << std::string(5000, 'X');
  EXPECT_FALSE(BundleCopyComplete(mounted + "/Foo.app", app));
  // Same sizes, other bytes: it looks complete, so it is hashed (once: the
  // view stays the same until the copy changes), and the hash tells.
  const auto size = std::filesystem::file_size(mounted + "/Foo.app/Contents/MacOS/run");
  std::ofstream(app + "/Contents/MacOS/run", std::ios::trunc) << std::string(size, 'X');
  auto view = BundleCopyView(mounted + "/Foo.app", app);
  ASSERT_TRUE(view);
  EXPECT_EQ(BundleCopyView(mounted + "/Foo.app", app), view);
  EXPECT_FALSE(BundleCopyComplete(mounted + "/Foo.app", app));
  Context stopped = Context::Background().Child();
  stopped.Cancel();
  EXPECT_FALSE(BundleCopyComplete(mounted + "/Foo.app", mounted + "/Foo.app", stopped));
  std::filesystem::remove_all(app);
  // A copy made the way a Linux copy is (new birth times) is complete.
  testing::Run("/bin/cp", {"-a", mounted + "/Foo.app", app});
  EXPECT_TRUE(BundleCopyComplete(mounted + "/Foo.app", app));
  clock_.Advance(2s);
  EXPECT_EQ(Finished(u, "k"), kInstallUnknown);  // success, asked without the check
  EXPECT_EQ(*u.GetInstallTaskInfo("k", {"com.foo", "", "", "", true}), kInstallSuccess);
  EXPECT_EQ(box_.MountsHere(), 0);
  EXPECT_GT(InstalledTS(app), 0);
}

TEST_F(DiskImageTest, TimeoutAndUndecidedImagesAreDetached) {
  UserInstaller u(Options());
  std::string slow = box_.MakeDmg("slow.dmg", "Foo.app", true);
  std::string nolink = box_.MakeDmg("nolink.dmg", "Foo.app", false);
  ASSERT_TRUE(u.DoInstall(nolink, "nolink", {}, Context::Background()).ok());
  EXPECT_EQ(Finished(u, "nolink"), kInstallUnknown);
  EXPECT_EQ(*u.tasks().Get("nolink"), "3_1000000");
  EXPECT_EQ(box_.MountsHere(), 0);

  ASSERT_TRUE(u.DoInstall(slow, "slow", {}, Context::Background()).ok());
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  EXPECT_EQ(box_.MountsHere(), 1);
  clock_.Advance(301s);
  EXPECT_EQ(Finished(u, "slow"), kInstallFailed);
  EXPECT_EQ(box_.MountsHere(), 0);

  std::ofstream(box_.Dir("fake.dmg")) << "not an image";
  ASSERT_TRUE(u.DoInstall(box_.Dir("fake.dmg"), "fake", {}, Context::Background()).ok());
  EXPECT_EQ(Finished(u, "fake"), kInstallFailed);
}

TEST_F(DiskImageTest, AnImageMountedBeforeIsDetachedFirst) {
  UserInstaller u(Options());
  std::string dmg = box_.MakeDmg("pre.dmg", "Foo.app", false);
  testing::Run(box_.ToolRoot() + "/usr/bin/hdiutil", {"attach", dmg});
  ASSERT_EQ(box_.MountsHere(), 1);
  ASSERT_TRUE(u.DoInstall(dmg, "k", {}, Context::Background()).ok());
  EXPECT_EQ(Finished(u, "k"), kInstallUnknown);
  EXPECT_EQ(box_.MountsHere(), 0);
}

}  // namespace
}  // namespace qv::appmng
