#include "qv/appmng/install_tasks.h"

#include <gtest/gtest.h>

#include "qv/appmng/dmg_mounts.h"

namespace qv::appmng {
namespace {

using namespace std::chrono_literals;

TEST(InstallStatus, TextTable) {
  struct Case {
    const char* text;
    bool ok;
    int status;
    int64_t at;
  } cases[] = {
      {"0_1700000000", true, 0, 1700000000},
      {"3_0", true, 3, 0},
      {"+1_-5", true, 1, -5},
      {"1", false, 0, 0},
      {"1_2_3", false, 0, 0},
      {"_5", false, 0, 0},
      {"a_5", false, 0, 0},
      {"1_5x", false, 0, 0},
      {"99999999999_1", false, 0, 0},
      {"1_99999999999999999999", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto info = UnmarshalInstallStatus(c.text);
    ASSERT_EQ(info.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(info->Status, info->UpdatedAt), std::make_pair(c.status, c.at)) << c.text;
    }
  }
  EXPECT_EQ(MarshalInstallStatus(2, Clock::WallTime(1234s)), "2_1234");
}

TEST(InstallTasks, ClaimRefusesARunningKeyAndRestartsAFinishedOne) {
  ManualClock clock(Clock::WallTime(1000s));
  InstallTasks t(clock);
  ASSERT_TRUE(t.Claim("k").ok());
  EXPECT_EQ(t.Claim("k").Text(), "package is installing");
  t.Finish("k", kInstallFailed);
  EXPECT_EQ(*t.Get("k"), "2_1000");
  clock.Advance(5s);
  ASSERT_TRUE(t.Claim("k").ok());
  EXPECT_EQ(*t.Get("k"), "0_1005");
  t.SetRaw("bad", "junk");
  EXPECT_TRUE(t.Claim("bad").ok());  // an unparsable entry is replaced
}

TEST(InstallTasks, CleanupPassesOverUnparsableEntriesAndKeepsRunningOnes) {
  ManualClock clock(Clock::WallTime(10000s));
  InstallTasks t(clock);
  t.SetRaw("a-done-old", "1_" + std::to_string(10000 - 3601));
  t.SetRaw("b-broken", "not a status");
  t.SetRaw("c-done-old", "3_" + std::to_string(10000 - 7200));
  t.SetRaw("d-running-old", "0_1");
  t.SetRaw("e-done-hour", "2_" + std::to_string(10000 - 3600));
  auto removed = t.CleanExpired(1h);
  EXPECT_EQ(removed, (std::vector<std::string>{"a-done-old", "c-done-old"}));
  EXPECT_TRUE(t.Get("b-broken"));
  EXPECT_TRUE(t.Get("d-running-old"));
  EXPECT_TRUE(t.Get("e-done-hour"));
}

TEST(MountList, DecodesImagesAndRefusesWrongShapes) {
  const char* good = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>images</key><array>
 <dict><key>image-path</key><string>/x.dmg</string><key>system-entities</key><array>
  <dict><key>dev-entry</key><string>/dev/disk4</string></dict>
  <dict><key>dev-entry</key><string>/dev/disk4s1</string><key>mount-point</key><string>/Volumes/X</string></dict>
 </array></dict>
 <dict><key>image-path</key><string>/y.dmg</string><key>system-entities</key><array>
  <dict><key>dev-entry</key><string>/dev/disk5s1</string><key>mount-point</key><string>/Volumes/Y</string></dict>
 </array></dict>
</array></dict></plist>)";
  auto list = ParseMountList(good);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  auto x = MountsOf(*list, "/x.dmg");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].dev_entry, "/dev/disk4s1");
  EXPECT_EQ(x[0].mount_point, "/Volumes/X");
  EXPECT_TRUE(MountsOf(*list, "/x.dm").empty());
  auto none = ParseMountList(R"(<plist version="1.0"><dict></dict></plist>)");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  for (const char* bad : {"", "garbage", R"(<plist version="1.0"><array/></plist>)",
                          R"(<plist version="1.0"><dict><key>images</key><string>x</string></dict></plist>)",
                          R"(<plist version="1.0"><dict><key>images</key><array><string>x</string></array></dict></plist>)",
                          R"(<plist version="1.0"><dict><key>images</key><array><dict><key>image-path</key><integer>1</integer></dict></array></dict></plist>)"})
    EXPECT_FALSE(ParseMountList(bad).ok()) << bad;
}

}  // namespace
}  // namespace qv::appmng
