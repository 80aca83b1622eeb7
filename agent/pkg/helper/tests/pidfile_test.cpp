#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qv/agent/pidfile/pidfile.h"

namespace fs = std::filesystem;
using namespace qv::agent::pidfile;

TEST(AgentPidFile, WriteControlCases) {
  char tmpl[] = "/tmp/qv-pid-XXXXXX";
  fs::path dir(mkdtemp(tmpl));
  std::string path = (dir / "p.pid").string();
  std::ofstream(path) << "abc";
  EXPECT_TRUE(WriteControl(path, 42, true).Is(ErrFileInvalid()));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(path)), {}), "abc");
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
