#include "qv/agent/edlp/vcs_archive/vcs_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

namespace qv::agent::edlp::vcs_archive {
namespace {

namespace fs = std::filesystem;

int Sh(const std::string& script) {
  process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.err = process::Output::kInherit;
  auto r = process::Run(c);
  return r.ok() && WIFEXITED(r->status) ? WEXITSTATUS(r->status) : -1;
}

// A zip of a real working copy is an archive whose configuration comes out
// in a folder of its own, gone with the handle; a plain file is no archive.
TEST(VcsArchive, WorkingCopyInsideAZipIsFoundAndCleanedUp) {
  testkit::TempDir tmp("qv-vcsarchive");
  const std::string wc = tmp.File("project");
  ASSERT_EQ(Sh("git init -q '" + wc + "' && git -C '" + wc +
               "' remote add origin https://git.example.com/team/project.git && cd '" + tmp.path() +
               "' && bsdtar -a -cf project.zip project"),
            0);
  std::ofstream(tmp.File("notes.txt")) << "plain words\n";

  auto reader = NewArchiveReader({tmp.File("extract"), {}});
  EXPECT_FALSE(reader->IsArchive(tmp.File("notes.txt")));
  ASSERT_TRUE(reader->IsArchive(tmp.File("project.zip")));
  std::string dir;
  {
    auto conf = reader->FindVCSConf(tmp.File("project.zip"));
    ASSERT_TRUE(conf.ok()) << conf.error().Text();
    ASSERT_NE(*conf, nullptr);
    dir = (*conf)->ConfDir();
    EXPECT_EQ(fs::path(dir).filename(), ".git");
    EXPECT_TRUE(fs::exists(fs::path(dir) / "config"));
  }
  EXPECT_FALSE(fs::exists(dir)) << "the private folder goes with the handle";
  auto none = reader->FindVCSConf(tmp.File("notes.txt"));
  EXPECT_FALSE(none.ok() && *none != nullptr);
}

}  // namespace
}  // namespace qv::agent::edlp::vcs_archive
