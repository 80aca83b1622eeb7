#include "qv/process/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv::process {
namespace {

Result<Outcome> Shell(const std::string& line, Output out = Output::kCapture, Output err = Output::kCapture) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", line};
  c.out = out;
  c.err = err;
  return process::Run(c);
}

TEST(Process, CapturesBothStreamsAndTheStatus) {
  auto r = Shell("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  Error e = ExitError(r->status);
  EXPECT_EQ(e.Text(), "exit status 3");
  EXPECT_EQ(e.Code(), 3);
}

TEST(Process, DiscardedStreamsAreNotKept) {
  auto r = Shell("echo out; echo err >&2", Output::kDiscard, Output::kDiscard);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(ExitError(r->status).ok());
}

// A megabyte on each stream at once: reading one while the other fills must
// not stall the child.
TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  auto r = Shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; head -c 7 /dev/zero");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1048576u + 7u);
  EXPECT_EQ(r->err.size(), 1048576u);
}

TEST(Process, ExitTexts) {
  struct Case {
    const char* line;
    const char* text;
    int code;
  } cases[] = {
      {"exit 0", "<nil>", 0},
      {"exit 1", "exit status 1", 1},
      {"exit 255", "exit status 255", 255},
      {"kill -KILL $$", "signal: killed", 128 + SIGKILL},
      {"kill -SEGV $$", "signal: segmentation fault", 128 + SIGSEGV},
  };
  for (const auto& c : cases) {
    auto r = Shell(c.line);
    ASSERT_TRUE(r.ok()) << c.line;
    Error e = ExitError(r->status);
    EXPECT_EQ(e.Text(), c.text) << c.line;
    EXPECT_EQ(e.Code(), c.code) << c.line;
  }
}

TEST(Process, StartFailures) {
  Command missing;
  missing.program = "/nonexistent/qv-tool";
  auto r = process::Run(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "fork/exec /nonexistent/qv-tool: no such file or directory");
  EXPECT_EQ(r.error().Code(), ENOENT);

  Command bare;
  bare.program = "qv-no-such-program";
  r = process::Run(bare);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "exec: \"qv-no-such-program\": executable file not found in $PATH");
}

TEST(Process, StdinIsEmptyAndEnvironmentIsTheGivenOne) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "cat; echo \"[$QV_PROCESS_TEST]\""};
  c.env = std::vector<std::string>{"QV_PROCESS_TEST=given"};
  auto r = process::Run(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "[given]\n");
}

// The caller blocks TERM for its run loop and leaves a descriptor without
// close-on-exec; the child gets neither.
TEST(Process, ChildStartsWithCleanSignalsAndDescriptors) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  const std::string fd = std::to_string(leaked);
  auto r = Shell("if [ -e /proc/$$/fd/" + fd + " ]; then echo open; else echo closed; fi; kill -TERM $$; sleep 5");
  ::close(leaked);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "closed\n");
  EXPECT_EQ(ExitError(r->status).Text(), "signal: terminated");
}

TEST(Process, ErrorCanJoinOutputInOrder) {
  auto r = Shell("echo one; echo two >&2; echo three", Output::kCapture, Output::kToOut);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// A kept child talks through its pipes, gets the given descriptors as 3, 4...
// and is reaped by Wait with its status.
TEST(Process, StartedChildTalksThroughPipesAndGivenDescriptors) {
  int extra[2];
  ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "read line; echo \"got $line\"; echo side >&3; exit 4"};
  c.in = Input::kPipe;
  auto child = Start(c, {extra[1]});
  ::close(extra[1]);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  ASSERT_EQ(::write(child->In(), "hello\n", 6), 6);
  child->InFd().Close();
  EXPECT_EQ(ReadAll(child->Out()), "got hello\n");
  EXPECT_EQ(ReadAll(extra[0]), "side\n");
  ::close(extra[0]);
  auto status = child->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(ExitError(*status).Code(), 4);
  EXPECT_EQ(child->Pid(), -1);
}

// Not ended: an orphan killed here may wait as a zombie for a reaper.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return stat >> pidText >> name >> state && state != "Z";
}

// A child leading its own group takes what it started with it when stopped;
// one that ignores the polite signal is killed once the grace is over.
TEST(Process, StopReachesTheGroupAndEndsAStubbornChild) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "trap '' TERM; sleep 30 & echo $!; wait"};
  c.ownGroup = true;
  auto child = Start(c);
  ASSERT_TRUE(child.ok());
  std::string line;
  char ch;
  while (::read(child->Out(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  const pid_t sleeper = std::stoi(line);
  int status = child->Stop(SIGTERM, std::chrono::milliseconds(200));
  EXPECT_EQ(ExitError(status).Text(), "signal: killed");
  for (int i = 0; i < 100 && Running(sleeper); i++) ::usleep(10'000);
  EXPECT_FALSE(Running(sleeper)) << "the group's other member outlived the stop";
}

// The limit ends the whole group, also when the child closed its streams and
// runs on, and a child that ends in time keeps its own status.
TEST(Process, TimeLimitKillsAndReapsTheGroup) {
  struct Case {
    const char* script;
    bool timedOut;
    const char* out;
  };
  const Case cases[] = {
      {"sleep 30 & echo $!; wait", true, ""},
      {"exec >/dev/null; sleep 30 & wait", true, ""},
      {"echo quick", false, "quick\n"},
  };
  for (const Case& k : cases) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", k.script};
    c.timeout = std::chrono::milliseconds(300);
    auto r = process::Run(c);
    ASSERT_TRUE(r.ok()) << k.script;
    EXPECT_EQ(r->timedOut, k.timedOut) << k.script;
    if (k.timedOut) {
      EXPECT_EQ(ExitError(r->status).Text(), "signal: killed") << k.script;
      if (!r->out.empty()) {
        const pid_t sleeper = std::stoi(r->out);
        for (int i = 0; i < 100 && Running(sleeper); i++) ::usleep(10'000);
        EXPECT_FALSE(Running(sleeper)) << "the group outlived the limit";
      }
    } else {
      EXPECT_EQ(r->out, k.out);
      EXPECT_TRUE(ExitError(r->status).ok());
    }
  }
}

// Cancelling the command's scope ends the child and what it started, before
// or while it runs; Run says it was cancelled.
TEST(Process, CancelEndsTheGroup) {
  char dir[] = "/tmp/qv_process_cancel_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pidFile = std::string(dir) + "/sleeper";
  for (bool before : {true, false}) {
    Context ctx = Context::Background().Child();
    if (before) ctx.Cancel();
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "sleep 30 & echo $! > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; wait"};
    c.cancel = ctx;
    std::thread canceller([&] {
      for (int i = 0; i < 1000 && ::access(pidFile.c_str(), F_OK) != 0; i++) ::usleep(10'000);
      ctx.Cancel();
    });
    auto r = process::Run(c);
    canceller.join();
    ASSERT_FALSE(r.ok()) << before;
    EXPECT_EQ(r.error().Text(), "/bin/sh: cancelled");
    std::ifstream in(pidFile);
    pid_t sleeper = 0;
    if (in >> sleeper) {
      for (int i = 0; i < 100 && Running(sleeper); i++) ::usleep(10'000);
      EXPECT_FALSE(Running(sleeper)) << "the group outlived the cancel";
    }
    EXPECT_TRUE(before || sleeper > 0) << "the child ran before the cancel";
    ::unlink(pidFile.c_str());
  }
  ::rmdir(dir);
}

// Output past the command's limit on either stream ends the run with an
// error that names the limit; no limit keeps everything.
TEST(Process, OutputPastTheLimitIsAnError) {
  struct Case {
    const char* line;
    size_t limit;
    bool ok;
  } cases[] = {
      {"head -c 5000000 /dev/zero", kDefaultMaxOutput, false},
      {"head -c 5000000 /dev/zero >&2", kDefaultMaxOutput, false},
      {"head -c 1000 /dev/zero; exec sleep 30", 999, false},
      {"head -c 1000 /dev/zero", 1000, true},
      {"head -c 5000000 /dev/zero", 0, true},
  };
  for (const auto& k : cases) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", k.line};
    c.err = Output::kCapture;
    c.maxOutput = k.limit;
    auto r = process::Run(c);
    ASSERT_EQ(r.ok(), k.ok) << k.line;
    if (!k.ok) {
      EXPECT_EQ(r.error().Text(), "/bin/sh: output larger than " + std::to_string(k.limit) +
                                      " bytes (the command's output limit)");
    }
  }
}

// Input given as data reaches the child and ends with end of file, also when
// it is larger than a pipe holds; a child that never reads it does not stall
// the run.
TEST(Process, InputDataIsFedWhileOutputIsRead) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "wc -c"};
  c.in = Input::kData;
  c.inData.assign(1 << 20, 'x');
  auto r = process::Run(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "1048576\n");

  c.args = {"-c", "exec 0<&-; echo ignored"};
  r = process::Run(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "ignored\n");
}

// A Child that goes kills and reaps its process.
TEST(Process, DroppedChildIsKilledAndReaped) {
  Command c;
  c.program = "sleep";
  c.args = {"30"};
  pid_t pid;
  {
    auto child = Start(c);
    ASSERT_TRUE(child.ok());
    pid = child->Pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace qv::process
