// Recording fake macOS tools for tests. Install() puts the fake of every
// tool the service runs under a fresh temporary tool root (tools/fakemac/
// install.sh) and points qv::ToolPath at it; Calls() reads back what ran.
//
//   auto fake = qv::fakemac::FakeTools::Install();
//   ASSERT_TRUE(fake.ok()) << fake.error().Text();
//   (*fake)->SetFixture("launchctl.load", "", "already loaded\n");
//   ... code under test runs qv::ToolPath("/bin/launchctl") ...
//   EXPECT_EQ((*fake)->Calls()[0].args, (std::vector<std::string>{"load", path}));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::fakemac {

struct Call {
  std::string tool;               // base name: "launchctl"
  std::vector<std::string> args;  // as the tool received them
};

// Splits one call-log line (tab-separated, \\ \t \n \r escaped).
Call ParseCallLine(std::string_view line);

class FakeTools {
 public:
  // Installs under a new folder in $TMPDIR (or /tmp) and makes it the tool
  // root of this process; the destructor restores the default and removes it.
  static Result<std::unique_ptr<FakeTools>> Install();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& Root() const { return root_; }
  // The source folder of the fakes (install.sh, fake.sh, fixtures/).
  static std::string SourceDir();

  std::vector<Call> Calls() const;
  void ClearCalls();
  // What a stdin-reading tool (scutil) got on the call with this index.
  std::string Stdin(size_t call_index) const;

  // Canned answer for "<tool>[.<arg1>[.<arg2>...]]": standard output,
  // standard error and exit status. Replaces an earlier one.
  Error SetFixture(const std::string& stem, std::string_view out, std::string_view err = {}, int rc = 0);
  // Makes sudo / su run the wrapped command after recording it.
  Error PassThrough(const std::string& tool);

 private:
  explicit FakeTools(std::string root) : root_(std::move(root)) {}
  std::string State() const { return root_ + "/.fakemac"; }
  std::string root_;
};

}  // namespace qv::fakemac
