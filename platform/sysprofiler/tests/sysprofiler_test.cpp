/*
 * Checks the UUID extraction against the awk program it mirrors, and the overview call against a
 * small shell script. Awk writes a text to a file and runs the real awk on it, so the expected
 * values are computed rather than typed in. The second test points the tool root at a temporary
 * folder holding its own system_profiler, and clears the root at its end.
 */
#include "qv/sysprofiler/sysprofiler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "qv/paths.h"
#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

namespace qv::sysprofiler {
namespace {

namespace fs = std::filesystem;

// What awk itself makes of the text, less the last line end.
std::string Awk(const std::string& text, const testkit::TempDir& dir) {
  const std::string input = dir.File("overview.txt");
  std::ofstream(input, std::ios::binary) << text;
  process::Command awk;
  awk.program = "/usr/bin/awk";
  awk.args = {"/UUID/ { print $3; }", input};
  auto run = process::Run(awk);
  EXPECT_TRUE(run.ok());
  std::string out = run.ok() ? run->out : "";
  // Only one line end is dropped. For the text "UUID" awk prints an empty line, which becomes an
  // empty string, just as in HardwareUUID.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SysProfiler, HardwareUuidAsAwkPrintsIt) {
  testkit::TempDir dir("qv-sysprofiler");
  const std::string cases[] = {
      "Hardware:\n\n    Hardware Overview:\n      Hardware UUID: 0A1B2C3D-1111-2222-3333-444455556666\n",
      "      Hardware UUID: A\n      Provisioning UUID: B\n",  // one a line
      "\tHardware\tUUID:\t\tC  trailing words\n",
      "UUID\n",                      // fewer than three words: an empty line
      "Hardware UUID: D",            // no last line end
      "Serial Number (system): C02XYZ\n",
      "",
  };
  for (const auto& text : cases) EXPECT_EQ(HardwareUUID(text), Awk(text, dir)) << text;
}

TEST(SysProfiler, OverviewFromTheToolRoot) {
  testkit::TempDir root("qv-sysprofiler");
  fs::create_directories(root / "usr/sbin");
  const fs::path tool = root / "usr/sbin/system_profiler";
  auto install = [&](const std::string& body) {
    // The stream is a temporary, closed when this statement ends. The script must be complete and
    // no longer open for writing before it can be run. Opening it again empties it, so a second
    // install replaces the first.
    std::ofstream(tool) << "#!/bin/sh\n" << body;
    fs::permissions(tool, fs::perms::owner_all);
  };
  SetToolRoot(root.path());
  install("echo \"asked for $1\"\n");
  auto got = HardwareOverview();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "asked for SPHardwareDataType\n");
  // The script prints before it fails: the output must not come back as a result, only the status
  // with the tool's path in front.
  install("echo partial; exit 3\n");
  got = HardwareOverview();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), tool.string() + ": exit status 3");
  SetToolRoot("");
}

}  // namespace
}  // namespace qv::sysprofiler
