/*
 * Runs the process table against the live /proc: this process and a child it starts must appear
 * with the right path, command name and plausible start time. Another case gives List a folder
 * that does not exist and expects an error naming it. Find takes a fresh table at each call, so
 * polling with it sees the child change.
 */
#include "qv/proctable/proctable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

#include "qv/process/process.h"
#include "qv/testkit/eventually.h"

namespace qv::proctable {
namespace {

std::optional<Process> Find(long pid) {
  for (auto& p : Running()) {
    if (p.pid == pid) return p;
  }
  return std::nullopt;
}

TEST(ProcTable, ListsThisProcessAndAStartedChild) {
  auto all = Running();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));

  auto self = Find(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->executable, SelfExecutable());
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(self->command, comm);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(self->start_time, 0);
  EXPECT_LE(self->start_time, now);

  process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto child = process::Start(sleeper);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // Until exec has happened, the child still runs this program.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto p = Find(child->Pid());
    return p && p->command == "sleep";
  }));
  auto p = Find(child->Pid());
  ASSERT_TRUE(p.has_value());
  // The child was started as /bin/sleep, but the exe link holds the resolved path, so this expects
  // a system where /bin leads to /usr/bin.
  EXPECT_EQ(p->executable, "/usr/bin/sleep");
  // Equal is allowed because start times are whole seconds and both processes may have started
  // within the same one.
  EXPECT_GE(p->start_time, self->start_time);
  EXPECT_EQ(p->uid, ::geteuid());
}

// A table that cannot be read is an error, not an empty table.
TEST(ProcTable, UnreadableTableIsAnError) {
  auto none = List("/nonexistent/proc");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "open /nonexistent/proc: no such file or directory");
  EXPECT_TRUE(Running().size() > 0);
}

}  // namespace
}  // namespace qv::proctable
