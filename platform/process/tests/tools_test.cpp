/*
 * Checks how system tool paths are moved under a tool root, how the environment for child
 * processes is built from that root, and how text is quoted for a shell. The fixture sets the root
 * before each test and clears it afterwards, because the setting lives outside the fixture and
 * would otherwise reach later tests. Paths and environment are compared as plain strings, while
 * quoting is tried out on a real bash.
 */
#include "qv/process/tools.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "qv/paths.h"
#include "qv/process/process.h"

namespace qv::process {
namespace {

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetToolRoot("/opt/macos"); }
  void TearDown() override { SetToolRoot(""); }
};

TEST_F(ToolsTest, MacToolPathsRunFromTheToolRoot) {
  struct Case {
    const char* program;
    const char* runs;
  } cases[] = {
      {"/usr/bin/stat", "/opt/macos/usr/bin/stat"},
      {"/usr/sbin/scutil", "/opt/macos/usr/sbin/scutil"},
      {"/sbin/route", "/opt/macos/sbin/route"},
      {"/usr/libexec/ApplicationFirewall/socketfilterfw", "/opt/macos/usr/libexec/ApplicationFirewall/socketfilterfw"},
      {"/System/Library/x", "/opt/macos/System/Library/x"},
      {"/bin/bash", "/bin/bash"},  // the same shell on both systems
      {"/bin/sh", "/bin/sh"},
      {"/usr/local/bin/tool", "/usr/local/bin/tool"},  // not a system tool's folder
      {"/usr/binx/tool", "/usr/binx/tool"},
      {"md5sum", "md5sum"},  // bare: looked up on PATH
      {"./relative", "./relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveProgram(c.program), c.runs) << c.program;
  // The root goes in front before quoting. The quote inside the name ends the quoted text, adds an
  // escaped quote and opens a new one, so it's becomes it'\''s.
  EXPECT_EQ(ToolCommand("/usr/bin/it's"), "'/opt/macos/usr/bin/it'\\''s'");
}

TEST_F(ToolsTest, EnvironmentPutsTheToolRootFirstOnPath) {
  auto env = ToolEnvironment();
  auto path = std::find_if(env.begin(), env.end(), [](const std::string& kv) { return kv.starts_with("PATH="); });
  ASSERT_NE(path, env.end());
  EXPECT_EQ(path->rfind("PATH=/opt/macos/usr/local/bin:/opt/macos/usr/bin:/opt/macos/bin:/opt/macos/usr/sbin:"
                        "/opt/macos/sbin:",
                        0),
            0u)
      << *path;
  // With / as the root, PATH must equal the one this process inherited, with no folders put in
  // front.
  SetToolRoot("/");
  env = ToolEnvironment();
  path = std::find_if(env.begin(), env.end(), [](const std::string& kv) { return kv.starts_with("PATH="); });
  ASSERT_NE(path, env.end());
  EXPECT_EQ(*path, std::string("PATH=") + std::getenv("PATH"));
}

// Whatever the text, bash reads it back as one word, unexpanded.
TEST_F(ToolsTest, ShellQuoteKeepsOneWord) {
  for (std::string text : {"", "plain", "a b", "it's", "$(id) `id` $HOME", "'", "''\\'", "line\nbreak", "*?[a]"}) {
    Command c;
    c.program = "/bin/bash";
    // The bar marks where a word ends: printf repeats its format for further arguments, so a text
    // split in two would print a|b| instead of a b|.
    c.args = {"-c", "printf '%s|' " + ShellQuote(text)};
    auto run = process::Run(c);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->out, text + "|") << text;
  }
}

}  // namespace
}  // namespace qv::process
