#include "qv/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace qv::process {
namespace {

namespace fs = std::filesystem;

// Only 0-2 (/dev/null) and the two given descriptors reach the child,
// whatever else this process holds open.
TEST(Spawn, ChildGetsOnlyTheGivenDescriptors) {
  int leak = ::open("/dev/zero", O_RDONLY);  // not close-on-exec on purpose
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto pid = SpawnWithDescriptors("/bin/sleep", {"10"}, {p[1], p[0]});
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  std::map<int, std::string> fds;
  // The program has replaced the spawner once its name shows; then its
  // descriptors are final.
  std::string proc = "/proc/" + std::to_string(*pid);
  std::error_code ec;
  for (int i = 0; i < 500 && fs::read_symlink(proc + "/exe", ec).filename() != "sleep"; i++) ::usleep(2000);
  // The loader may hold a library open for a moment after the exec; a leaked
  // descriptor stays, so look until only the expected ones are left.
  for (int i = 0; i < 200; i++) {
    fds.clear();
    for (const auto& e : fs::directory_iterator(proc + "/fd"))
      fds[std::stoi(e.path().filename())] = fs::read_symlink(e.path(), ec).string();
    if (fds.size() <= 5) break;
    ::usleep(5000);
  }
  std::string pipe_name = fs::read_symlink("/proc/self/fd/" + std::to_string(p[0]));
  EXPECT_EQ(fds, (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}, {3, pipe_name}, {4, pipe_name}}));
  ::kill(*pid, SIGKILL);
  int status;
  ::waitpid(*pid, &status, 0);
  ::close(leak);
  ::close(p[0]);
  ::close(p[1]);
  auto missing = SpawnWithDescriptors("/nonexistent/quorvane-zv", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("no such file"), std::string::npos) << missing.error().Text();
}

}  // namespace
}  // namespace qv::process
