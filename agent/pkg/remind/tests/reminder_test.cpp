// The reminder with the stand-in sudo and the stand-in desktop client.
#include "qv/agent/remind/reminder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv/paths.h"
#include "qv/testkit/eventually.h"
#include "qv/testkit/temp_dir.h"

namespace qv::agent::remind {
namespace {

namespace fs = std::filesystem;
using testkit::Eventually;

const std::string kId = "0123456789abcdef0123456789abcdef";

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReminderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the client as another account";
    // The client runs as daemon: it must reach its own folder.
    fs::permissions(root.path(), fs::perms(0755));
    fs::create_directories(app);
    for (fs::path p = app; p != fs::path(root.path()); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    fs::permissions(app, fs::perms(0777));
    fs::copy_file(DESK_CLIENT, app / "QuorVane");
    SetSystemRoot(root.path());
  }
  void TearDown() override { SetSystemRoot(""); }

  ReminderOptions Options(std::function<Result<std::string>()> user) {
    ReminderOptions o;
    o.sudo = SUDO_STAND_IN;
    o.console_user = std::move(user);
    o.reap_period = std::chrono::milliseconds(20);
    return o;
  }

  testkit::TempDir root{"qv-remind"};
  fs::path app = fs::path(root.path()) / "Applications/QuorVane.app/Contents/MacOS";
};

TEST_F(ReminderTest, StartsTheClientAsTheConsoleUserInACleanEnvironmentWithoutWaiting) {
  std::ofstream(app / "hold").close();
  ::setenv("QV_REMIND_TEST_SECRET", "s3cret", 1);
  Reminder reminder(Options([] { return Result<std::string>(std::string("daemon")); }));
  ASSERT_TRUE(reminder.Remind(kId, "/Users/daemon/Downloads/x").ok());
  ::unsetenv("QV_REMIND_TEST_SECRET");
  ASSERT_TRUE(Eventually([&] { return Read(app / "calls.log").find('\n') != std::string::npos; }));
  // Remind has returned while the notice is still open.
  EXPECT_EQ(reminder.Open(), 1);
  const std::string call = Read(app / "calls.log");
  EXPECT_NE(call.find("\"user\": \"daemon\""), std::string::npos) << call;
  EXPECT_NE(call.find("\"args\": [\"server=quorvane-zv\", \"notice_id=" + kId + "\"]"), std::string::npos) << call;
  EXPECT_EQ(call.find("QV_REMIND_TEST_SECRET"), std::string::npos) << call;
  EXPECT_EQ(call.find("QUORVANE_ROOT"), std::string::npos) << call;
  std::ofstream(app / "release").close();
  EXPECT_TRUE(Eventually([&] { return reminder.Open() == 0; }));
}

TEST_F(ReminderTest, NobodyToRemindStartsNothing) {
  const std::vector<std::pair<const char*, Result<std::string>>> cases = {
      {"root at the console", std::string("root")},
      {"nobody at the console", std::string()},
      {"console unreadable", Error::New("stat /dev/console: no such file or directory")},
  };
  for (const auto& [name, user] : cases) {
    Reminder reminder(Options([user = user] { return user; }));
    EXPECT_FALSE(reminder.Remind(kId, "/x").ok()) << name;
    EXPECT_EQ(reminder.Open(), 0) << name;
  }
  EXPECT_FALSE(fs::exists(app / "calls.log"));
}

TEST_F(ReminderTest, OpenClientsAreBounded) {
  std::ofstream(app / "hold").close();
  ReminderOptions o = Options([] { return Result<std::string>(std::string("daemon")); });
  o.max_open = 2;
  Reminder reminder(o);
  EXPECT_TRUE(reminder.Remind(kId, "/a").ok());
  EXPECT_TRUE(reminder.Remind(kId, "/b").ok());
  EXPECT_TRUE(reminder.Remind(kId, "/c").Is(ErrTooManyOpen()));
  std::ofstream(app / "release").close();
  EXPECT_TRUE(Eventually([&] { return reminder.Open() == 0; }));
}

}  // namespace
}  // namespace qv::agent::remind
