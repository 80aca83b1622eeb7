/*
 * Checks that the constant stays the plain system path while HostsPath follows the root set
 * beforehand.
 */
#include "qv/utils/hostsfile.h"

#include <gtest/gtest.h>

#include "qv/paths.h"

namespace qv {
namespace {

TEST(HostsFileTest, ResolvedUnderSystemRoot) {
  EXPECT_STREQ(hostsfile::kHostsPath, "/etc/hosts");
  SetSystemRoot("/tmp/sandbox");
  EXPECT_EQ(hostsfile::HostsPath(), "/tmp/sandbox/etc/hosts");
  SetSystemRoot("");
}

}  // namespace
}  // namespace qv
