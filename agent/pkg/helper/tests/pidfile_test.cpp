#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qv/agent/pidfile/pidfile.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace qv::agent::pidfile;

TEST(AgentPidFile, WriteControlCases) {
  std::string tmpl = qv::testkit::TempTemplate("qv-pid");
  fs::path dir(mkdtemp(tmpl.data()));
  std::string path = (dir / "p.pid").string();
  auto text = [&] { return std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(path)), {}); };
  // Contents that do not parse name no process: stale, never a pid to keep.
  std::ofstream(path) << "abc";
  EXPECT_TRUE(WriteControl(path, 42, false).Is(ErrFileStale()));
  ASSERT_TRUE(WriteControl(path, 42, true).ok());
  EXPECT_EQ(text(), "42\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A link in the file's place is replaced, its target left alone.
  const std::string target = (dir / "target").string();
  std::ofstream(target) << "keep";
  fs::remove(path);
  fs::create_symlink(target, path);
  ASSERT_TRUE(Write(path, 7).ok());
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(text(), "7\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(target)), {}), "keep");
  std::ofstream(path) << getpid() << "\n";
  EXPECT_TRUE(WriteControl(path, 42, true).Is(ErrProcessRunning()));
  // A pid that is surely gone: a child that has been reaped.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  std::ofstream(path, std::ios::trunc) << child << "\n";
  EXPECT_TRUE(WriteControl(path, 42, false).Is(ErrFileStale()));
  ASSERT_TRUE(WriteControl(path, 42, true).ok());
  EXPECT_EQ(*PidFromFile(path), 42);
  fs::remove(path);
  ASSERT_TRUE(WriteControl(path, 43, false).ok());
  fs::remove_all(dir);
}
