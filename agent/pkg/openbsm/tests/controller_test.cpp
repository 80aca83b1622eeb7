// The audit controller on the FIFO stand-in of the audit pipe: class masks
// across subscribe and unsubscribe, the record filters, a missing pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "qv/agent/log/logger.h"
#include "qv/agent/openbsm/controller.h"
#include "qv/paths.h"
#include "qv/auditpipe/auditpipe.h"
#include "qv/bsmfeed/encoder.h"
#include "qv/clock.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv::agent::openbsm;
namespace bsm = qv::bsm;

namespace {

bsm::BSMRecord Record(bsm::EventType ev, uint32_t pid, const char* signer, bool path = true) {
  bsm::BSMRecord r;
  r.EventType = ev;
  auto h = std::make_shared<bsm::Header32Token>();
  h->EventType = ev;
  r.Tokens.push_back(h);
  auto s = std::make_shared<bsm::Subject32Token>();
  s->ProcessID = pid;
  r.Tokens.push_back(s);
  if (path) {
    auto p = std::make_shared<bsm::PathToken>();
    p->Path = "/Users/a/f.txt";
    r.Tokens.push_back(p);
  }
  if (signer != nullptr) {
    auto id = std::make_shared<bsm::AppleIdentityToken>();
    id->SignerID = signer;
    r.Tokens.push_back(id);
  }
  return r;
}

class Sub : public EDLPSubscriber {
 public:
  std::shared_ptr<EventQueue> EDLPChan() override { return q; }
  std::shared_ptr<EventQueue> q = std::make_shared<EventQueue>(10);
};

class Capture : public qv::agent::log::Sink {
 public:
  void Write(const qv::agent::log::Entry& e) override {
    std::lock_guard lock(mu);
    for (const auto& [k, v] : e.fields) text += "[" + v + "] ";
    text += e.message + "\n";
  }
  void Clear() {
    std::lock_guard lock(mu);
    text.clear();
  }
  bool Has(const std::string& s) {
    std::lock_guard lock(mu);
    return text.find(s) != std::string::npos;
  }
  std::mutex mu;
  std::string text;
};

}  // namespace

TEST(AgentOpenBsmRoute, Filters) {
  const uint32_t me = 100, parent = 50;
  struct Case {
    const char* name;
    bsm::BSMRecord r;
    bool routed, edlp, av;
  } cases[] = {
      {"read by a user app", Record(72, 7, "com.vendor.editor"), true, true, false},
      {"open", Record(3, 7, "org.x"), true, true, false},
      {"rename feeds av", Record(42, 7, "org.x"), true, false, true},
      {"open read-write feeds av", Record(80, 7, "org.x"), true, false, true},
      {"other event", Record(5, 7, "org.x"), false, false, false},
      {"own process", Record(72, me, "org.x"), false, false, false},
      {"parent", Record(72, parent, "org.x"), false, false, false},
      {"our signer", Record(72, 7, "com.drevanhold.quorvane.zv"), false, false, false},
      {"apple signer", Record(72, 7, "com.apple.finder"), false, false, false},
      {"apple mail kept", Record(72, 7, "com.apple.mail"), true, true, false},
      {"apple sharingd kept", Record(72, 7, "com.apple.sharingd"), true, true, false},
      {"webkit networking kept", Record(72, 7, "com.apple.WebKit.Networking"), true, true, false},
      {"no identity", Record(72, 7, nullptr), false, false, false},
      {"no path", Record(72, 7, "org.x", false), false, false, false},
  };
  for (const auto& c : cases) {
    auto got = Route(c.r, me, parent);
    EXPECT_EQ(got.has_value(), c.routed) << c.name;
    if (got && c.routed) {
      EXPECT_EQ(got->edlp, c.edlp) << c.name;
      EXPECT_EQ(got->av, c.av) << c.name;
      EXPECT_EQ(got->event.EventType, c.r.EventType) << c.name;
    }
  }
  EXPECT_EQ(ClassMaskFor(false, false), 0u);
  EXPECT_EQ(ClassMaskFor(true, false), 0x1u);
  EXPECT_EQ(ClassMaskFor(true, true), 0x33u);
}

// Of each kind the last token counts; a header of the extended kind gives
// event type 0 while its event still decides the routing.
TEST(AgentOpenBsmRoute, LastTokensOfEachKind) {
  auto path = [](const char* p) {
    auto t = std::make_shared<bsm::PathToken>();
    t->Path = p;
    return t;
  };
  auto attr32 = std::make_shared<bsm::Attribute32Token>();
  attr32->FileSystemID = 7;
  attr32->FileSystemNodeID = 70;
  auto attr64 = std::make_shared<bsm::Attribute64Token>();
  attr64->FileSystemID = 8;
  attr64->FileSystemNodeID = 80;

  bsm::BSMRecord two = Record(3, 7, "org.x");
  two.Tokens.push_back(attr32);
  two.Tokens.push_back(path("/Users/a/second.txt"));
  two.Tokens.push_back(attr64);
  auto got = Route(two, 1, 2);
  ASSERT_TRUE(got && got->edlp);
  EXPECT_EQ(got->event.PathToken->Path, "/Users/a/second.txt");
  EXPECT_EQ(got->event.File, (FileIdentity{8, 80}));
  EXPECT_EQ(got->event.EventType, 3);

  bsm::BSMRecord ex = Record(72, 7, "org.x");
  auto h = std::make_shared<bsm::Header32EXToken>();
  h->EventType = 72;
  ex.Tokens[0] = h;
  got = Route(ex, 1, 2);
  ASSERT_TRUE(got && got->edlp);
  EXPECT_EQ(got->event.EventType, 0);
  EXPECT_FALSE(got->event.File.has_value());
}

class AgentOpenBsmController : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = qv::testkit::TempTemplate("qv-obsm");
    root_ = fs::path(mkdtemp(tmpl.data()));
    fs::create_directories(root_ / "dev");
    qv::SetSystemRoot(root_.string());
    qv::auditpipe::SetPipePath("");
    qv::auditpipe::ClearRecordedSteps();
    qv::agent::log::SetLevel(qv::agent::log::Level::kDebug);
    qv::agent::log::SetSink(cap_);
  }
  void TearDown() override {
    if (c_) c_->Stop();
    if (runner_.joinable()) runner_.join();
    qv::agent::log::SetSink(nullptr);
    qv::agent::log::SetLevel(qv::agent::log::Level::kInfo);
    qv::SetSystemRoot("");
    fs::remove_all(root_);
  }
  std::vector<uint32_t> FlagMasks() {
    std::vector<uint32_t> out;
    for (const auto& s : qv::auditpipe::RecordedSteps()) {
      if (s.step == qv::auditpipe::PreselectStep::kFlags) out.push_back(s.mask.success);
    }
    return out;
  }
  bool WaitMasks(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (FlagMasks().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Bounded wait for a log line (a safety net; the steps are driven by the clock).
  bool WaitLog(const std::string& line) {
    for (int i = 0; i < 500 && !cap_->Has(line); ++i) std::this_thread::sleep_for(10ms);
    return cap_->Has(line);
  }
  // One open-for-reading record into the pipe, by a process of that id.
  void WriteRecord(uint32_t pid) {
    qv::bsmfeed::FileEvent ev;
    ev.pid = pid;
    ev.signer_id = "org.x";
    auto rec = qv::bsmfeed::FileEventRecord(ev);
    int fd = ::open((root_ / "dev/auditpipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
    ::close(fd);
  }
  void Run() {
    c_ = std::make_shared<Controller>(2);
    runner_ = std::thread([this] { c_->Start(qv::Context::Background()); });
  }

  fs::path root_;
  std::shared_ptr<Capture> cap_ = std::make_shared<Capture>();
  std::shared_ptr<Controller> c_;
  std::thread runner_;
};

TEST_F(AgentOpenBsmController, MasksFollowSubscribers) {
  ASSERT_EQ(::mkfifo((root_ / "dev/auditpipe").c_str(), 0600), 0);
  Run();
  ASSERT_TRUE(WaitMasks(1));
  auto sub = std::make_shared<Sub>();
  c_->ResetEDLPSubscriber(sub);
  ASSERT_TRUE(WaitMasks(2));
  c_->ResetEDLPSubscriber(nullptr);
  ASSERT_TRUE(WaitMasks(3));
  EXPECT_EQ(FlagMasks(), (std::vector<uint32_t>{0, 0x1, 0}));
  EXPECT_TRUE(c_->IsRunning());
}

// The pipe is missing when the controller starts and appears later: the
// source keeps trying with a growing pause, says it is not receiving, logs
// each failure and the recovery, and then delivers at once.
TEST_F(AgentOpenBsmController, PipeThatAppearsLateIsPickedUp) {
  qv::ManualClock clock{std::chrono::system_clock::now()};
  c_ = std::make_shared<Controller>(ControllerOptions{.consumers = 2, .clock = &clock, .first_retry = 1s,
                                                      .max_retry = 4s});
  auto sub = std::make_shared<Sub>();
  c_->ResetEDLPSubscriber(sub);  // before the controller runs: stored
  runner_ = std::thread([this] { c_->Start(qv::Context::Background()); });
  // Failed tries with pauses of 1 s, 2 s, then 4 s (the bound) twice; the
  // pipe appears during the last pause.
  const std::chrono::seconds pauses[] = {1s, 2s, 4s, 4s};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(WaitLog("failed to read audit events, trying again in " + std::to_string(pauses[i].count()) + "s"));
    ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
    EXPECT_FALSE(c_->Receiving());
    cap_->Clear();
    if (i == 3) {
      ASSERT_EQ(::mkfifo((root_ / "dev/auditpipe").c_str(), 0600), 0);
    }
    clock.Advance(pauses[i]);
  }
  for (int i = 0; i < 500 && !c_->Receiving(); ++i) std::this_thread::sleep_for(10ms);  // safety net only
  ASSERT_TRUE(c_->Receiving());
  EXPECT_TRUE(cap_->Has("audit pipe open again after 4 failed attempts")) << cap_->text;
  EXPECT_EQ(FlagMasks(), (std::vector<uint32_t>{0x1}));
  WriteRecord(4242);
  auto e = sub->q->TakeFor(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->SubjectToken->ProcessID, 4242u);
}

// A policy apply unsubscribes the old entry point and subscribes the new
// one. After 100 of them in a row the subscription holds (mask 0x1) and a
// read is delivered.
TEST_F(AgentOpenBsmController, PolicyAppliesInALoopKeepTheSubscription) {
  ASSERT_EQ(::mkfifo((root_ / "dev/auditpipe").c_str(), 0600), 0);
  Run();
  auto sub = std::make_shared<Sub>();
  for (int i = 0; i < 100; ++i) {
    c_->ResetEDLPSubscriber(nullptr);
    c_->ResetEDLPSubscriber(sub);
  }
  for (int i = 0; i < 500 && !c_->Receiving(); ++i) std::this_thread::sleep_for(10ms);  // safety net only
  ASSERT_TRUE(c_->Receiving());
  ASSERT_FALSE(FlagMasks().empty());
  EXPECT_EQ(FlagMasks().back(), 0x1u);
  WriteRecord(4343);
  auto e = sub->q->TakeFor(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->SubjectToken->ProcessID, 4343u);

  // A subscriber whose queue is closed: the failure is logged, the consumer goes on.
  sub->q->Close();
  WriteRecord(4344);
  for (int i = 0; i < 500 && !cap_->Has("failed to send event to receiving channel of EDLP, error: send on closed channel");
       ++i) {
    std::this_thread::sleep_for(10ms);  // safety net only
  }
  EXPECT_TRUE(cap_->Has("failed to send event to receiving channel of EDLP, error: send on closed channel"));
  auto fresh = std::make_shared<Sub>();
  c_->ResetEDLPSubscriber(fresh);
  for (int i = 0; i < 500 && !c_->Receiving(); ++i) std::this_thread::sleep_for(10ms);  // safety net only
  WriteRecord(4345);
  auto next = fresh->q->TakeFor(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->SubjectToken->ProcessID, 4345u);
}
