// The process-wide reader against a FIFO standing in for the audit pipe.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "qv/bsm/reader.h"
#include "qv/bsmfeed/encoder.h"
#include "qv/paths.h"
#include "qv/auditpipe/auditpipe.h"
#include "qv/thread.h"
#include "qv/testkit/temp_dir.h"

namespace qv::bsm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct LogLine {
  LogLevel level;
  std::string text;
};

std::shared_ptr<BSMRecord> Take(std::chrono::milliseconds limit = 3000ms) {
  auto r = ConsumeEvents()->TakeFor(limit);
  return r ? *r : nullptr;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = qv::testkit::TempTemplate("qv-bsm");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "dev");
    ASSERT_EQ(::mkfifo(FifoPath().c_str(), 0600), 0);
    SetSystemRoot(root_.string());
    auditpipe::SetPipePath("");
    auditpipe::FailStep(std::nullopt);
    auditpipe::ClearRecordedSteps();
    ASSERT_TRUE(ResetOpenBSMClient({WithLogger([this](LogLevel l, const std::string& t) {
                  std::lock_guard lock(log_mu_);
                  log_.push_back({l, t});
                })})
                    .ok());
  }

  void TearDown() override {
    Stop();
    if (writer_ >= 0) ::close(writer_);
    auditpipe::FailStep(std::nullopt);
    SetSystemRoot("");
    fs::remove_all(root_);
  }

  std::string FifoPath() const { return (root_ / "dev/auditpipe").string(); }

  // Runs the reader in the background with its own scope.
  void Start(uint32_t mask = 0x1) {
    ctx_ = Context::Background().Child();
    result_ = std::make_shared<Error>();
    done_ = std::make_shared<std::atomic<bool>>(false);
    runner_ = Thread("bsm test runner", [ctx = ctx_, mask, result = result_, done = done_] {
      *result = ProduceEvents(ctx, mask);
      done->store(true);
    });
  }

  // Ends the reader's scope; returns how long ProduceEvents took to return.
  Clock::duration Stop() {
    if (!runner_.Joinable()) return {};
    const auto t0 = Clock::now();
    ctx_.Cancel();
    runner_.Join();
    return Clock::now() - t0;
  }

  // Opens the FIFO's write end once the reader holds its read end.
  bool OpenWriter() {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      writer_ = ::open(FifoPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ >= 0) {
        ::fcntl(writer_, F_SETFL, 0);  // blocking writes
        return true;
      }
    }
    return false;
  }

  void Write(const bsmfeed::Buffer& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::write(writer_, b.data() + done, b.size() - done);
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += static_cast<size_t>(n);
    }
  }

  // Starts the reader and checks that a record written to the FIFO arrives.
  void StartAndExpectFlow() {
    Start();
    ASSERT_TRUE(OpenWriter());
    Write(bsmfeed::FileEventRecord({}));
    auto rec = Take();
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->Err.ok()) << rec->Err.Text();
  }

  bool Logged(const std::string& text, LogLevel level) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : log_)
      if (l.text == text && l.level == level) return true;
    return false;
  }

  fs::path root_;
  Context ctx_ = Context::Background();
  Thread runner_;
  std::shared_ptr<Error> result_;
  std::shared_ptr<std::atomic<bool>> done_;
  int writer_ = -1;
  std::mutex log_mu_;
  std::vector<LogLine> log_;
};

// Whether the reader made its three preselection steps (bounded wait).
bool PreselectionDone() {
  for (auto until = Clock::now() + 5s; auditpipe::RecordedSteps().size() < 3 && Clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  return auditpipe::RecordedSteps().size() == 3u;
}

TEST_F(ReaderTest, RecordsArriveWithTimeAndEventType) {
  Start(0x1);
  ASSERT_TRUE(OpenWriter());
  bsmfeed::FileEvent ev;
  ev.pid = 321;
  for (uint32_t i = 0; i < 3; ++i) {
    ev.seconds = 1718000000 + i;
    ev.event = i == 1 ? 3 : 72;
    Write(bsmfeed::FileEventRecord(ev));
  }
  for (uint32_t i = 0; i < 3; ++i) {
    auto rec = Take();
    ASSERT_NE(rec, nullptr);
    ASSERT_TRUE(rec->Err.ok()) << rec->Err.Text();
    EXPECT_EQ(rec->Seconds, 1718000000u + i);
    EXPECT_EQ(rec->EventType, i == 1 ? 3 : 72);
    EXPECT_EQ(TokenAs<Subject32Token>(rec->Tokens[1])->ProcessID, 321u);
  }

  // One class mask selects both attributable and non-attributable events.
  auto steps = auditpipe::RecordedSteps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].step, auditpipe::PreselectStep::kMode);
  EXPECT_EQ(steps[0].mode, auditpipe::kPreselectModeLocal);
  EXPECT_EQ(steps[1].step, auditpipe::PreselectStep::kFlags);
  EXPECT_EQ(steps[1].mask, (auditpipe::ClassMask{0x1, 0}));
  EXPECT_EQ(steps[2].step, auditpipe::PreselectStep::kNaFlags);
  EXPECT_EQ(steps[2].mask, (auditpipe::ClassMask{0x1, 0}));
  EXPECT_EQ(steps[0].fd, steps[2].fd);
}

TEST_F(ReaderTest, StrayBytesAreSkippedWithOneLineAndReadingGoesOn) {
  Start();
  ASSERT_TRUE(OpenWriter());
  TrailerToken stray;
  Write(bsmfeed::Encode(stray));
  Write(bsmfeed::FileEventRecord({}));
  auto good = Take();
  ASSERT_NE(good, nullptr);
  EXPECT_TRUE(good->Err.ok()) << good->Err.Text();
  EXPECT_TRUE(Logged("skipped 7 bytes of audit input that hold no record", LogLevel::kWarning));
}

// A header whose count claims up to 1 MiB, and 1 MiB of zeros: the records
// behind them come out at once, and each run is logged once with its length.
TEST_F(ReaderTest, LyingCountsAndFillersHoldUpNothing) {
  Start();
  ASSERT_TRUE(OpenWriter());
  bsmfeed::FileEvent ev;
  bsmfeed::Buffer liar = bsmfeed::FileEventRecord(ev);
  liar.resize(18);  // its header alone
  liar[1] = 0x00, liar[2] = 0x10, liar[3] = 0x00, liar[4] = 0x00;  // 1 MiB
  struct Case {
    const char* name;
    bsmfeed::Buffer junk;
    std::string line;
  } cases[] = {
      {"header claiming 1 MiB", liar, "skipped 18 bytes of audit input that hold no record"},
      {"1 MiB of zeros", bsmfeed::Buffer(1 << 20, 0), "skipped 1048576 bytes of audit input that hold no record"},
  };
  uint32_t pid = 1000;
  for (const auto& c : cases) {
    Write(c.junk);
    for (int i = 0; i < 3; ++i) {
      ev.pid = ++pid;
      Write(bsmfeed::FileEventRecord(ev));
    }
    for (int i = 0; i < 3; ++i) {
      auto rec = Take();
      ASSERT_NE(rec, nullptr) << c.name;
      ASSERT_TRUE(rec->Err.ok()) << c.name << ": " << rec->Err.Text();
      EXPECT_EQ(TokenAs<Subject32Token>(rec->Tokens[1])->ProcessID, pid - 2 + static_cast<uint32_t>(i)) << c.name;
    }
    EXPECT_TRUE(Logged(c.line, LogLevel::kWarning)) << c.name;
  }
  std::lock_guard lock(log_mu_);
  EXPECT_EQ(log_.size(), 2u);  // one line per run, not one per byte
}

TEST_F(ReaderTest, MissingPipeFailsToOpen) {
  fs::remove(FifoPath());
  Error e = ProduceEvents(Context::Background().Child(), 0x1);
  EXPECT_EQ(e.Text(), "open " + FifoPath() + ": no such file or directory: failed to open /dev/auditpipe device");
  EXPECT_EQ(e.Root().Text(), ErrOpenAuditDeviceFailed().Text());
  EXPECT_TRUE(ResetOpenBSMClient().ok());  // idle again
}

TEST_F(ReaderTest, ConfiguredPipePathIsUsed) {
  fs::create_directories(root_ / "var");
  ASSERT_EQ(::mkfifo((root_ / "var/pipe").c_str(), 0600), 0);
  auditpipe::SetPipePath("/var/pipe");
  fs::remove(FifoPath());
  Start();
  EXPECT_TRUE(PreselectionDone());
  EXPECT_FALSE(done_->load());
}

TEST_F(ReaderTest, FailedPreselectionStepClosesThePipe) {
  struct Case {
    auditpipe::PreselectStep step;
    std::string text;
    size_t tried;
  } cases[] = {
      {auditpipe::PreselectStep::kMode, "failed to set the audit pipe mode to local: failed to refresh audit flags", 1},
      {auditpipe::PreselectStep::kFlags,
       "failed to set the attributable events preselection mask: failed to refresh audit flags", 2},
      {auditpipe::PreselectStep::kNaFlags,
       "failed to set the non-attributable events preselection mask: failed to refresh audit flags", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auditpipe::ClearRecordedSteps();
    auditpipe::FailStep(c.step);
    Error e = ProduceEvents(Context::Background().Child(), 0x1);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Root().Text(), ErrRefreshAuditFlagsFailed().Text());
    EXPECT_EQ(auditpipe::RecordedSteps().size(), c.tried);
    // No reader holds the FIFO any more.
    errno = 0;
    EXPECT_LT(::open(FifoPath().c_str(), O_WRONLY | O_NONBLOCK), 0);
    EXPECT_EQ(errno, ENXIO);
  }
  auditpipe::FailStep(std::nullopt);
  StartAndExpectFlow();
}

TEST_F(ReaderTest, ResetWhileRunningIsBusy) {
  Start();
  ASSERT_TRUE(OpenWriter());
  ASSERT_TRUE(PreselectionDone());  // the reader may still be at it once the pipe is open
  auto queue = ConsumeEvents();
  Error e = ResetOpenBSMClient();
  EXPECT_EQ(e.Text(), "/dev/auditpipe device is busy");
  EXPECT_EQ(ConsumeEvents(), queue);
  // A second start of the running reader does nothing and returns at once.
  EXPECT_TRUE(ProduceEvents(Context::Background().Child(), 0x33).ok());
  EXPECT_EQ(auditpipe::RecordedSteps().size(), 3u);
  Write(bsmfeed::FileEventRecord({}));
  ASSERT_NE(Take(), nullptr);

  Stop();
  EXPECT_TRUE(result_->ok());
  EXPECT_TRUE(ResetOpenBSMClient().ok());
  EXPECT_NE(ConsumeEvents(), queue);
}

TEST_F(ReaderTest, FullQueueDropsWithLogLine) {
  Start();
  ASSERT_TRUE(OpenWriter());
  const bsmfeed::Buffer rec = bsmfeed::FileEventRecord({});
  bsmfeed::Buffer burst;
  for (size_t i = 0; i < kEventsBufferLen + 1; ++i) burst.insert(burst.end(), rec.begin(), rec.end());
  Write(burst);
  const std::string line = "receiving channel of audit events is full";
  for (auto until = Clock::now() + 20s; !Logged(line, LogLevel::kError) && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Logged(line, LogLevel::kError));
  EXPECT_EQ(ConsumeEvents()->Size(), kEventsBufferLen);
  EXPECT_EQ(ConsumeEvents()->Capacity(), 5000u);
}

TEST_F(ReaderTest, StopIsPromptWithoutInput) {
  Start();
  ASSERT_TRUE(OpenWriter());
  std::this_thread::sleep_for(50ms);
  auto queue = ConsumeEvents();
  auto took = Stop();
  EXPECT_LT(took, 100ms);
  EXPECT_TRUE(result_->ok());
  EXPECT_TRUE(queue->Closed());
}

TEST_F(ReaderTest, StopIsPromptInsideAHalfWrittenRecord) {
  Start();
  ASSERT_TRUE(OpenWriter());
  bsmfeed::Buffer rec = bsmfeed::FileEventRecord({});
  rec.resize(rec.size() / 2);
  Write(rec);
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(Stop(), 100ms);
}

TEST_F(ReaderTest, QuietPipeLeavesTheCpuIdle) {
  Start();
  ASSERT_TRUE(OpenWriter());
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(300ms);
  ::getrusage(RUSAGE_SELF, &after);
  auto usec = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  // A spinning reader would burn the whole 300 ms.
  EXPECT_LT(usec(after) - usec(before), 60000L);
  EXPECT_EQ(ConsumeEvents()->Size(), 0u);
}

// A source that keeps ending (a plain file) is retried with growing
// pauses, not in a tight loop.
TEST_F(ReaderTest, EndOfInputIsNotRetriedAtOnce) {
  fs::create_directories(root_ / "var");
  { std::ofstream(root_ / "var/empty"); }
  auditpipe::SetPipePath("/var/empty");
  Start();
  std::this_thread::sleep_for(500ms);
  auto queue = ConsumeEvents();
  const size_t n = queue->Size();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 10u);
  auto rec = queue->TryTake();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ((*rec)->Err.Text(), "failed to read first byte which might be token ID: EOF");
}

TEST_F(ReaderTest, OldReaderNeverFeedsTheNextOne) {
  Start();
  ASSERT_TRUE(OpenWriter());
  auto old_queue = ConsumeEvents();
  Stop();
  ::close(writer_);
  writer_ = -1;
  ASSERT_TRUE(ResetOpenBSMClient().ok());
  StartAndExpectFlow();
  EXPECT_TRUE(old_queue->Drained());
}

TEST_F(ReaderTest, FeederToolWritesIntoTheFifo) {
  Start();
  ASSERT_TRUE(OpenWriter());  // our writer keeps the FIFO open between tools
  const std::string cmd = std::string(BSMFEED_PATH) + " --out " + FifoPath() +
                          " --count 3 --event 3 --pid 77 --seconds 1700000123 --path /Users/x/plan.key";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 0; i < 3; ++i) {
    auto rec = Take();
    ASSERT_NE(rec, nullptr);
    ASSERT_TRUE(rec->Err.ok()) << rec->Err.Text();
    EXPECT_EQ(rec->EventType, 3);
    EXPECT_EQ(rec->Seconds, 1700000123u);
    EXPECT_EQ(TokenAs<PathToken>(rec->Tokens[2])->Path, "/Users/x/plan.key");
    EXPECT_EQ(TokenAs<AppleIdentityToken>(rec->Tokens[4])->SignerID, "com.microsoft.Word");
  }
}

TEST_F(ReaderTest, FeederToolWritesRawBytes) {
  Start();
  ASSERT_TRUE(OpenWriter());
  const std::string raw = std::string(BSMFEED_PATH) + " --out " + FifoPath() + " --hex 13b10500000007";
  ASSERT_EQ(std::system(raw.c_str()), 0);
  const std::string one = std::string(BSMFEED_PATH) + " --out " + FifoPath() + " --pid 78";
  ASSERT_EQ(std::system(one.c_str()), 0);
  auto rec = Take();
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->Err.ok()) << rec->Err.Text();
  EXPECT_EQ(TokenAs<Subject32Token>(rec->Tokens[1])->ProcessID, 78u);
  EXPECT_TRUE(Logged("skipped 7 bytes of audit input that hold no record", LogLevel::kWarning));
}

// Input that arrives in pieces, a byte at a time or all at once.
class ScriptSource : public ByteSource {
 public:
  ScriptSource(bsmfeed::Buffer b, size_t piece) : b_(std::move(b)), piece_(piece) {}
  Result<size_t> Read(uint8_t* dst, size_t n) override {
    if (pos_ >= b_.size()) return ErrEOF();
    size_t k = std::min({n, piece_, b_.size() - pos_});
    std::memcpy(dst, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  bsmfeed::Buffer b_;
  size_t piece_;
  size_t pos_ = 0;
};

TEST(RecordStreamTest, WholeRecordsOnlyWhateverTheInput) {
  auto rec = [](uint32_t pid) {
    bsmfeed::FileEvent ev;
    ev.pid = pid;
    return bsmfeed::FileEventRecord(ev);
  };
  auto cat = [](std::initializer_list<bsmfeed::Buffer> parts) {
    bsmfeed::Buffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  bsmfeed::Buffer short_count = rec(2);
  short_count[4] = static_cast<uint8_t>(short_count[4] - 10);  // claims 10 bytes too few: no trailer there
  bsmfeed::Buffer broken_token = rec(3);
  broken_token[18] = 0xee;  // the subject token's id, now one without a type
  bsmfeed::Buffer cut = rec(2);
  cut.resize(30);
  struct Case {
    const char* name;
    bsmfeed::Buffer input;
    std::vector<uint32_t> pids;  // of the good records, in order; 0 for a record with Err
    size_t log_lines;
  } cases[] = {
      {"back to back", cat({rec(1), rec(2)}), {1, 2}, 0},
      {"garbage between", cat({rec(1), bsmfeed::Buffer{1, 2, 3, 0x14, 0}, rec(2)}), {1, 2}, 1},
      {"count too short", cat({short_count, rec(4)}), {4}, 1},
      {"a broken token in a whole record", cat({broken_token, rec(4)}), {0, 4}, 0},
      {"cut off at the end", cat({rec(1), cut}), {1}, 0},
  };
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    for (const auto& c : cases) {
      ScriptSource src(c.input, piece);
      std::vector<std::string> lines;
      RecordStream stream(src, [&](const std::string& l) { lines.push_back(l); });
      std::vector<uint32_t> got;
      for (;;) {
        BSMRecord r = stream.Next();
        if (r.Tokens.empty() && r.Err.Is(ErrEOF())) break;  // the input's end, not a record's
        got.push_back(r.Err.ok() ? TokenAs<Subject32Token>(r.Tokens[1])->ProcessID : 0);
      }
      EXPECT_EQ(got, c.pids) << c.name << ", pieces of " << piece;
      EXPECT_EQ(lines.size(), c.log_lines) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace qv::bsm
