#include "qv/server/flags.h"

#include <gtest/gtest.h>

namespace qv::server {
namespace {

TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool version, build;
    std::string service, complaint;
  } cases[] = {
      {{}, 0, false, false, "", ""},
      {{"-version"}, 0, true, false, "", ""},
      {{"--version", "-build"}, 0, true, true, "", ""},
      {{"-version=false"}, 0, false, false, "", ""},
      {{"-service", "install"}, 0, false, false, "install", ""},
      {{"-service=bogus"}, 0, false, false, "bogus", ""},
      {{"-service"}, 2, false, false, "", "flag needs an argument: -service"},
      {{"-bogus"}, 2, false, false, "", "flag provided but not defined: -bogus"},
      {{"-version=maybe"}, 2, false, false, "", "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-h"}, 2, false, false, "", ""},
      {{"stray", "-version"}, 0, false, false, "", ""},  // parsing stops at a non-flag
  };
  for (const auto& tc : cases) {
    auto p = ParseFlags("quorvane-service", tc.args);
    EXPECT_EQ(p.exit_status, tc.status) << tc.args.size();
    EXPECT_EQ(p.flags.getVersion, tc.version);
    EXPECT_EQ(p.flags.getBuild, tc.build);
    EXPECT_EQ(p.flags.svcFlag, tc.service);
    if (tc.status != 0) {
      EXPECT_EQ(p.message, (tc.complaint.empty() ? "" : tc.complaint + "\n") + Usage("quorvane-service"));
    }
  }
}

TEST(Flags, UsageListsEachFlagWithItsHelp) {
  EXPECT_EQ(Usage("q"),
            "Usage of q:\n  -build\n    \tget build\n  -service string\n    \tControl the system service.\n"
            "  -version\n    \tget version\n");
}

}  // namespace
}  // namespace qv::server
