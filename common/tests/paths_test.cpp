#include "qv/paths.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Paths, ResolveUnderRoots) {
  SetSystemRoot("/tmp/sandbox/");
  SetToolRoot("");
  EXPECT_EQ(SystemPath("/usr/local/etc/quorvane/udid"), "/tmp/sandbox/usr/local/etc/quorvane/udid");
#ifndef __APPLE__
  // Debian's tools of the same name must never stand in for the macOS ones.
  EXPECT_EQ(ToolPath("/usr/bin/stat"), "/tmp/sandbox/macos/usr/bin/stat");
#endif
  SetToolRoot("/fake");
  EXPECT_EQ(ToolPath("/bin/launchctl"), "/fake/bin/launchctl");
  SetSystemRoot("/");
  EXPECT_EQ(SystemPath("/dev/console"), "/dev/console");
  SetSystemRoot("");
  SetToolRoot("");
}

}  // namespace
}  // namespace qv
