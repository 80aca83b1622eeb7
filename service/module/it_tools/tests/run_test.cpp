/*
 * Runs RunTool against a script that hangs and against a fixture that exits with 1, and checks
 * that the output survives both failures.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "qv/fakemac/fakemac.h"
#include "qv/it_tools/run.h"

namespace qv::it_tools {
namespace {

using namespace std::chrono_literals;

TEST(RunTool, AHungToolEndsAtItsLimitAndOutputKeepsItsLines) {
  auto fake = fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok()) << fake.error().Text();
  std::string hung = (*fake)->Root() + "/usr/sbin/netstat";
  // exec replaces the shell with sleep, so the hung tool is a single process with no child left
  // holding the output pipe.
  std::ofstream(hung) << "#!/bin/sh\necho partial\nexec sleep 600\n";
  ASSERT_EQ(::chmod(hung.c_str(), 0755), 0);
  auto r = RunTool("/usr/sbin/netstat", {"-nr"}, 300ms);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.Text().find("time limit"), std::string::npos) << r.error.Text();
  EXPECT_EQ(r.output, "partial");

  ASSERT_TRUE((*fake)->SetFixture("route.-n.get.default", "  interface: en0\n", "", 1).ok());
  r = RunTool("/sbin/route", {"-n", "get", "default"});
  EXPECT_EQ(r.error.Text(), "exit status 1");
  // The trailing newline is gone, but the leading blanks stay.
  EXPECT_EQ(r.output, "  interface: en0");
}

}  // namespace
}  // namespace qv::it_tools
