/*
 * Checks the mapping from event numbers to names over the whole 16-bit range: how many names there
 * are and that they are distinct, that the lookup and the printed form agree, some exact strings,
 * and which number ranges use lower-case letters. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "qv/bsm/types.h"

namespace qv::bsm {
namespace {

TEST(EventNames, TableHasSixHundredThirtyTwoUniqueNames) {
  std::set<std::string> names;
  int named = 0;
  // n is 32 bits wide so that it can pass 0xffff and end the loop.
  for (uint32_t n = 0; n <= 0xffff; ++n) {
    auto name = EventTypeName(static_cast<EventType>(n));
    const std::string text = EventTypeString(static_cast<EventType>(n));
    ASSERT_FALSE(text.empty());
    if (!name) {
      ASSERT_EQ(text, "Unknown(" + std::to_string(n) + ")");
      continue;
    }
    ++named;
    ASSERT_EQ(text, std::string(*name) + "(" + std::to_string(n) + ")");
    ASSERT_EQ(name->substr(0, 4), "AUE_");
    names.insert(std::string(*name));
  }
  // named counts numbers while the set drops repeats, so both being 632 shows that no two numbers
  // share a name.
  EXPECT_EQ(named, 632);
  EXPECT_EQ(EventNameCount(), 632);
  EXPECT_EQ(names.size(), 632u);
}

TEST(EventNames, SpotChecks) {
  // Several cases sit on either side of a gap, such as 361 and 362; the names of 20 and 6161
  // differ only in letter case.
  struct Case {
    EventType n;
    const char* text;
  } cases[] = {
      {0, "AUE_NULL(0)"},
      {3, "AUE_OPEN(3)"},
      {72, "AUE_OPEN_R(72)"},
      {42, "AUE_RENAME(42)"},
      {80, "AUE_OPEN_RW(80)"},
      {115, "AUE_NFSSVC_EXIT(115)"},
      {116, "Unknown(116)"},
      {127, "Unknown(127)"},
      {159, "Unknown(159)"},
      {172, "Unknown(172)"},
      {179, "Unknown(179)"},
      {182, "Unknown(182)"},
      {20, "AUE_REBOOT(20)"},
      {6161, "AUE_reboot(6161)"},
      {301, "AUE_DARWIN_GETFSSTAT(301)"},
      {361, "AUE_DARWIN_COPYFILE(361)"},
      {362, "Unknown(362)"},
      {6143, "Unknown(6143)"},
      {6168, "AUE_poweroff(6168)"},
      {6169, "Unknown(6169)"},
      {6170, "AUE_crontab_mod(6170)"},
      {6206, "Unknown(6206)"},
      {6300, "AUE_DARWIN_sudo(6300)"},
      {32799, "Unknown(32799)"},
      {32800, "AUE_openssh(32800)"},
      {32801, "Unknown(32801)"},
      {43001, "AUE_GETFSSTAT(43001)"},
      {43008, "AUE_OPENBSM_REVOKE(43008)"},
      {43018, "AUE_OPENBSM_FSTAT(43018)"},
      {45001, "AUE_audit_shutdown(45001)"},
      {45002, "Unknown(45002)"},
      {45013, "Unknown(45013)"},
      {45028, "AUE_sudo(45028)"},
      {45031, "AUE_sec_assessment(45031)"},
      {45032, "Unknown(45032)"},
      {65535, "Unknown(65535)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EventTypeString(c.n), c.text);
}

// Lower-case letters appear only in the user-space event names.
TEST(EventNames, LetterCaseFollowsTheNumberRange) {
  for (uint32_t n = 0; n <= 0xffff; ++n) {
    auto name = EventTypeName(static_cast<EventType>(n));
    if (!name) continue;
    // One lower-case letter is enough, as the AUE_ prefix is upper-case in every name.
    const bool lower = std::any_of(name->begin(), name->end(), [](char c) { return std::islower(c); });
    const bool user_range = (n >= 6144 && n <= 7003) || n == 32800 || (n >= 45000 && n <= 45031);
    // Equality tests both directions: a lower-case letter outside the ranges fails, and so does a
    // name without one inside them.
    EXPECT_EQ(lower, user_range) << *name;
  }
}

}  // namespace
}  // namespace qv::bsm
