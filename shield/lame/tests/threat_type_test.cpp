/*
 * Checks ClassifyVerdict against sample names that cover table hits, the PUA prefix, a category
 * outside the table and a name without dots.
 */
#include "lame/threat_type.h"

#include <gtest/gtest.h>

namespace {

TEST(ThreatType, EngineCategoriesBecomeSdkClasses) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"Win.Trojan.Agent-1", "Trojan"},        {"Unix.Worm.X-2", "Virus"},
      {"Win.Ransomware.Locky-3", "Ransom"},    {"Doc.Exploit.CVE_2017_0199-1", "Exploit"},
      {"Win.Tool.Mimikatz-5", "HackTool"},     {"Email.Phishing.Bank-1", "Hoax"},
      {"PUA.Win.Packer.Upx-1", "Riskware"},    {"Win.Test.EICAR_NDB-1", "Malware"},
      {"Eicar-Signature", "Malware"},          {"Osx.Backdoor.Z-1.UNOFFICIAL", "Backdoor"},
      {"Andr.Spyware.Y-1", "Spyware"},         {"Html.Adware.Q-1", "Adware"},
  };
  for (const auto& c : cases) EXPECT_EQ(lame::ClassifyVerdict(c.name).type, c.type) << c.name;
  // The description joins only the first two pieces with a blank; "Agent-1" is dropped.
  EXPECT_EQ(lame::ClassifyVerdict("Win.Trojan.Agent-1").description, "Win Trojan");
}

}  // namespace
