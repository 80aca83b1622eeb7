// Nodes over real pipes: both ends in this process, or one end read and
// written by hand to see the bytes.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "ipc_testing.h"
#include "qv/ipc/node.h"
#include "qv/testkit/eventually.h"

namespace qv::ipc {
namespace {

using testing::LogCatcher;
using testing::Recorder;
using testkit::Eventually;

std::unique_ptr<Node> Parent() {
  auto n = CreateNode(std::nullopt, false);
  EXPECT_TRUE(n.ok()) << n.error().Text();
  return std::move(*n);
}

// The child's ends as fresh descriptors (the parent keeps and closes its own).
std::vector<int> ChildFds(Node& parent) {
  auto h = parent.RemoteHandle();
  EXPECT_TRUE(h.ok());
  return {::fcntl((*h)[0], F_DUPFD_CLOEXEC, 0), ::fcntl((*h)[1], F_DUPFD_CLOEXEC, 0)};
}

std::unique_ptr<Node> Child(Node& parent) {
  auto n = CreateNode(ChildFds(parent), true);
  EXPECT_TRUE(n.ok()) << n.error().Text();
  return std::move(*n);
}

std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

void WriteAll(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

std::string Frame(uint64_t seq, uint16_t data_type, uint16_t type, std::string_view body) {
  std::string f(32, '\0');
  auto* p = reinterpret_cast<uint8_t*>(f.data());
  PutFrameHeader(p, 24 + body.size());
  PutMessageHeader(p + 8, {seq, 0, data_type, type, 0});
  return f + std::string(body);
}

TEST(Node, HeartbeatFramesAreGoldenAndNumberedFromOne) {
  auto parent = Parent();
  auto fds = ChildFds(*parent);
  ASSERT_TRUE(parent->SendDataJson(Event_ChildToParent_Heartbeat).ok());
  ASSERT_TRUE(parent->SendDataJson(Event_ChildToParent_Heartbeat).ok());
  std::string got = ReadExactly(fds[0], 98);
  const uint8_t want[49] = {49, 0, 0, 0, 8, 0, 1, 0,  // frame header
                            1,  0, 0, 0, 0, 0, 0, 0,  // sequence 1
                            0,  0, 0, 0, 0, 0, 0, 0,  // reply sequence
                            1,  0, 1, 0, 0, 0, 0, 0,  // JSON, event 1, no reply, reserved
                            '{', '"', 'P', 'l', 'a', 'c', 'e', 'h', 'o', 'l', 'd', 'e', 'r', '"', ':', '0', '}'};
  ASSERT_EQ(got.size(), 98u);
  EXPECT_EQ(got.substr(0, 49), std::string(reinterpret_cast<const char*>(want), 49));
  EXPECT_EQ(static_cast<uint8_t>(got[49 + 8]), 2);  // second message: sequence 2
  // A node made anew starts again at 1.
  auto again = Parent();
  auto fds2 = ChildFds(*again);
  ASSERT_TRUE(again->SendDataJson(Event_ChildToParent_Heartbeat).ok());
  EXPECT_EQ(static_cast<uint8_t>(ReadExactly(fds2[0], 49)[8]), 1);
  for (int fd : {fds[0], fds[1], fds2[0], fds2[1]}) ::close(fd);
}

TEST(Node, SessionEventsLeaveAsGoldenFrames) {
  auto parent = Parent();
  auto fds = ChildFds(*parent);
  DataJson_UpdateUserToken t{"https://m.example.com", "dev-1", "2.0.10", 1159, true, {}};
  t.Cookie.push_back({"device_id", "dev-1", "", "", kNoExpiry, 0, true, true, 0});
  DataJson_CompanyInfo c{"c1", "Acme", "https://m.example.com", "", {""}, false, false};
  ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_UpdateUserToken, t).ok());
  ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_UpdateCompanyInfo, c).ok());
  const std::string b5 =
      R"({"Domain":"https://m.example.com","DeviceId":"dev-1","Version":"2.0.10","Build":1159,"Logout":true,)"
      R"("Cookie":[{"Name":"device_id","Value":"dev-1","Path":"","Domain":"","Expires":-62135596800,"MaxAge":0,)"
      R"("Secure":true,"HttpOnly":true,"SameSite":0}]})";
  const std::string b7 =
      R"({"Code":"c1","Name":"Acme","Domain":"https://m.example.com","SoftwarePublicKey":"","SelfSignedCA":[""],)"
      R"("EnableSoftwarePublicKey":false,"EnableSelfSignedCA":false})";
  std::string want = Frame(1, DataType_Json, 5, b5) + Frame(2, DataType_Json, 7, b7);
  EXPECT_EQ(ReadExactly(fds[0], want.size()), want);
  for (int fd : fds) ::close(fd);
}

TEST(Node, RoundTripsBothWaysAtBufferEdges) {
  Recorder at_parent, at_child;  // outlive the nodes
  auto parent = Parent();
  auto child = Child(*parent);
  ASSERT_TRUE(parent->RegisterEventProc(Event_CallChildOut, &at_parent, false).ok());
  ASSERT_TRUE(parent->RegisterEventProc(300, &at_parent, false).ok());
  ASSERT_TRUE(child->RegisterEventProc(Event_ParentToChild_UpdateCompanyInfo, &at_child, false).ok());
  ASSERT_TRUE(parent->StartChannelRead().ok());

  // 24-byte header + body: 1024 bytes (pooled) and 1025 (own buffer); a large one too.
  for (size_t total : {1024u, 1025u, 300000u}) {
    size_t text = total - 24 - std::string_view(R"({"ReturnMessage":"","ReturnData":""})").size();
    DataJson_CallChildOut out{std::string(text, 'm'), ""};
    ASSERT_TRUE(child->SendDataJson(Event_CallChildOut, out).ok());
  }
  std::string proto = "\x08\x96\x01";
  ASSERT_TRUE(child->SendDataProtobuf(300, reinterpret_cast<const uint8_t*>(proto.data()), proto.size()).ok());
  DataJson_CompanyInfo c{"c", "n", "d", "k", {"A", "B"}, true, true};
  ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_UpdateCompanyInfo, c).ok());

  // Two event tasks: arrival order is not handling order.
  auto got = at_parent.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  std::vector<size_t> lens;
  std::string got_proto;
  for (const auto& g : got) {
    if (g.type == Event_CallChildOut)
      lens.push_back(std::get<DataJson_CallChildOut>(g.json.Data).ReturnMessage.size());
    else
      got_proto = g.bytes;
  }
  std::sort(lens.begin(), lens.end());
  EXPECT_EQ(lens, (std::vector<size_t>{1024 - 60, 1025 - 60, 300000 - 60}));
  EXPECT_EQ(got_proto, proto);
  auto gc = at_child.WaitFor(1);
  ASSERT_EQ(gc.size(), 1u);
  EXPECT_EQ(std::get<DataJson_CompanyInfo>(gc[0].json.Data).SelfSignedCA, (std::vector<std::string>{"A", "B"}));
}

// A body of `n` bytes that tells its message apart from any other.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((seed * 131 + i * 7 + (i >> 8)) & 0xff);
  return s;
}

void SendProtobufRetrying(Node& n, uint16_t type, const std::string& body) {
  for (int tries = 0; tries < 100000; tries++) {
    Error e = n.SendDataProtobuf(type, reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (e.ok()) return;
    ASSERT_EQ(e.Text(), kOutboundQueueFull);
    std::this_thread::yield();
  }
  FAIL() << "never sent";
}

// A reading parent with one event task (handled in arrival order) whose
// recorder takes events of type 300.
std::unique_ptr<Node> InOrderParent(Recorder& rec) {
  DispatcherOptions one;
  one.RoutineCountEvent = 1;
  auto made = CreateNode(std::nullopt, false, one);
  EXPECT_TRUE(made.ok());
  EXPECT_TRUE((*made)->RegisterEventProc(300, &rec, false).ok());
  EXPECT_TRUE((*made)->StartChannelRead().ok());
  return std::move(*made);
}

// The reader takes in as much as the pipe holds at a time: frames cross the
// ends of its read buffers anywhere (headers too), and bodies around the
// size above which one gets a buffer of its own. Every byte arrives, in order.
TEST(Node, FramesAcrossReadBuffersArriveWhole) {
  Recorder rec;
  auto parent = InOrderParent(rec);
  auto child = Child(*parent);
  // Message sizes (24-byte header + body) on both sides of 16 KiB.
  const size_t bodies[] = {1, 7, 100, 1000, 4093, 16384 - 25, 16384 - 24, 16384 - 23, 40000, 3};
  const int n = 300;
  for (int i = 0; i < n; i++) SendProtobufRetrying(*child, 300, Pattern(bodies[i % std::size(bodies)], i));
  auto got = rec.WaitFor(n);
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    ASSERT_TRUE(got[i].bytes == Pattern(bodies[i % std::size(bodies)], i)) << "message " << i;
}

// A body is handed over where it was read: while its handler still runs,
// the reader goes on through many buffers' worth of traffic and must not
// write over it.
TEST(Node, ABodyStaysIntactWhileItsHandlerRuns) {
  struct Holder : EventProc {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, inside = false;
    std::string seen_after;
    Error OnEventIPCJson(Node&, const DataJson&) override { return Error(); }
    Error OnEventIPCProtobuf(Node&, uint16_t, const uint8_t* data, size_t n) override {
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
      seen_after.assign(reinterpret_cast<const char*>(data), n);
      return Error();
    }
  } holder;
  Recorder rest;
  auto parent = Parent();
  auto child = Child(*parent);
  ASSERT_TRUE(parent->RegisterEventProc(300, &holder, false).ok());
  ASSERT_TRUE(parent->RegisterEventProc(301, &rest, false).ok());
  ASSERT_TRUE(parent->StartChannelRead().ok());
  const std::string held = Pattern(1000, 1);
  SendProtobufRetrying(*child, 300, held);
  {
    std::unique_lock lock(holder.mu);
    ASSERT_TRUE(holder.cv.wait_for(lock, std::chrono::seconds(5), [&] { return holder.inside; }));
  }
  const int n = 400;  // 400 KB: several read buffers
  for (int i = 0; i < n; i++) SendProtobufRetrying(*child, 301, Pattern(1000, 2 + i));
  EXPECT_EQ(rest.WaitFor(n).size(), static_cast<size_t>(n));
  {
    std::lock_guard lock(holder.mu);
    holder.open = true;
  }
  holder.cv.notify_all();
  ASSERT_TRUE(parent->Close().ok());
  EXPECT_TRUE(holder.seen_after == held);
}

// A read that ends inside a frame near the end of the read buffer: the
// unfinished part moves to the next buffer and the frame completes there,
// wherever the cut fell (frame header, message header, body).
TEST(Node, AFrameCutAtTheEndOfAReadBufferCompletes) {
  for (size_t cut : {3u, 8u, 20u, 500u}) {
    Recorder rec;
    auto parent = InOrderParent(rec);
    auto fds = ChildFds(*parent);
    std::vector<std::string> bodies;
    std::string stream;
    for (int i = 0; i < 51; i++) {
      bodies.push_back(Pattern(i == 49 ? 2000 : i == 50 ? 10 : 1000, i));
      stream += Frame(i + 1, DataType_Protobuf, 300, bodies.back());
    }
    // 49 frames (about 50 KB, leaving less than 16 KiB of a 64 KiB buffer), then the cut.
    const size_t first = 49 * (32 + 1000) + cut;
    WriteAll(fds[1], stream.substr(0, first));
    EXPECT_TRUE(Eventually([&] {
      int queued = -1;
      return ::ioctl(fds[1], FIONREAD, &queued) == 0 && queued == 0;  // the reader has taken it all
    })) << cut;
    WriteAll(fds[1], stream.substr(first));
    auto got = rec.WaitFor(bodies.size());
    ASSERT_EQ(got.size(), bodies.size()) << cut;
    for (size_t i = 0; i < bodies.size(); i++) ASSERT_TRUE(got[i].bytes == bodies[i]) << "cut " << cut << " message " << i;
    ASSERT_TRUE(parent->Close().ok());
    for (int fd : fds) ::close(fd);
  }
}

TEST(Node, RegistrationReadStartAndHandleRules) {
  Recorder a, b;
  auto parent = Parent();
  ASSERT_TRUE(parent->RegisterEventProc(1, &a, false).ok());
  Error again = parent->RegisterEventProc(1, &b, false);
  EXPECT_EQ(again.Text(), kEventTypeExist);
  ASSERT_TRUE(parent->RegisterEventProc(1, &b, true).ok());
  EXPECT_TRUE(parent->StartChannelRead().ok());
  EXPECT_EQ(parent->StartChannelRead().Text(), kReadRunning);

  auto child = Child(*parent);
  EXPECT_EQ(child->StartChannelRead().Text(), kReadRunning);
  ASSERT_TRUE(child->SendDataJson(1).ok());
  EXPECT_EQ(b.WaitFor(1).size(), 1u);
  EXPECT_EQ(a.Count(), 0u);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto three = CreateNode(std::vector<int>{p[0], p[1], p[0]}, true);
  EXPECT_EQ(three.error().Text(), kHandleNotSupport);
  ::close(p[0]);
  ::close(p[1]);
}

// Bad frames: reading stops (the stream has no known boundary any more) and
// the node says so; short and unknown messages are dropped and reading goes on.
TEST(Node, BadFramesEndReadingOthersAreDropped) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* log;    // nullptr: read goes on
    const char* after;  // a line to wait for when reading goes on
  };
  std::string h12 = Frame(1, DataType_Json, 1, kPlaceholderJson);
  h12[4] = 12;
  std::string v2 = Frame(1, DataType_Json, 1, kPlaceholderJson);
  v2[6] = 2;
  std::string huge = Frame(1, DataType_Json, 1, kPlaceholderJson);
  huge[3] = '\x7f';  // about 2 GiB
  std::string bare = Frame(1, DataType_Json, 1, "").substr(0, 32);
  std::string dtype = Frame(1, 3, 1, "x");
  std::string badjson = Frame(1, DataType_Json, 5, "{nope");
  const Case cases[] = {
      {"header size 12", h12, "<ipc>ReadRoutine Msg header format err: 49 12 1", nullptr},
      {"version 2", v2, "<ipc>ReadRoutine Msg header version err: 2", nullptr},
      {"2 GiB length", huge, "<ipc>ReadRoutine Msg header format err:", nullptr},
      {"no body", bare, nullptr, nullptr},
      {"data type 3", dtype, nullptr, "<ipc>ChannelReadCallback unknown data type: 3"},
      {"bad json", badjson, nullptr, "<ipc>DispatcherEventRoutine prepareDataJson err :"},
  };
  for (const auto& c : cases) {
    LogCatcher logs;
    Recorder rec;
    auto parent = Parent();
    auto fds = ChildFds(*parent);
    ASSERT_TRUE(parent->RegisterEventProc(1, &rec, false).ok());
    ASSERT_TRUE(parent->RegisterEventProc(5, &rec, false).ok());
    ASSERT_TRUE(parent->StartChannelRead().ok());
    WriteAll(fds[1], c.bytes + Frame(2, DataType_Json, 1, kPlaceholderJson));
    if (c.log) {
      (void)Eventually([&] { return parent->ReadEnded(); });
      EXPECT_TRUE(parent->ReadEnded()) << c.name;
      EXPECT_EQ(logs.CountPrefix(c.log), 1u) << c.name;
      EXPECT_EQ(rec.Count(), 0u) << c.name;
    } else {
      EXPECT_EQ(rec.WaitFor(1).size(), 1u) << c.name;  // the good frame behind it
      EXPECT_FALSE(parent->ReadEnded()) << c.name;
      if (c.after) {
        (void)Eventually([&] { return logs.CountPrefix(c.after) > 0; });
        EXPECT_EQ(logs.CountPrefix(c.after), 1u) << c.name;
      }
    }
    ASSERT_TRUE(parent->Close().ok());
    if (c.bytes == bare) {
      EXPECT_EQ(logs.Lines().size(), 4u) << "only the stop lines";
    }
    for (int fd : fds) ::close(fd);
  }
}

// The child reads from the moment it is made and registers after: what the
// parent sends at once must wait for its handler, in order, ahead of what
// comes later, and only what nobody registers for is held within bounds.
TEST(Node, EventsSentBeforeRegistrationReachTheirHandler) {
  auto Company = [](std::string code) {
    DataJson_CompanyInfo c;
    c.Code = std::move(code);
    return c;
  };
  Recorder early, marker, late;  // outlive the nodes
  auto parent = Parent();
  DispatcherOptions few;
  few.HeldEventsMax = 8;
  auto made = CreateNode(ChildFds(*parent), true, few);
  ASSERT_TRUE(made.ok());
  auto child = std::move(*made);
  for (int64_t build : {1, 2}) {
    DataJson_UpdateUserToken t;
    t.Build = build;
    ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_UpdateUserToken, t).ok());
  }
  std::string proto = "\x08\x01";
  ASSERT_TRUE(parent->SendDataProtobuf(300, reinterpret_cast<const uint8_t*>(proto.data()), proto.size()).ok());
  // Once the marker (sent last) is handled, the child has taken everything before it.
  ASSERT_TRUE(child->RegisterEventProc(Event_ChildToParent_Heartbeat, &marker, false).ok());
  ASSERT_TRUE(parent->SendDataJson(Event_ChildToParent_Heartbeat).ok());
  ASSERT_EQ(marker.WaitFor(1).size(), 1u);
  ASSERT_TRUE(child->RegisterEventProc(Event_ParentToChild_UpdateUserToken, &early, false).ok());
  ASSERT_TRUE(child->RegisterEventProc(300, &early, false).ok());
  DataJson_UpdateUserToken t3;
  t3.Build = 3;
  ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_UpdateUserToken, t3).ok());
  auto got = early.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  std::vector<int64_t> builds;
  std::string got_proto;
  for (const auto& g : got) {
    if (g.type == 300) got_proto = g.bytes;
    else builds.push_back(std::get<DataJson_UpdateUserToken>(g.json.Data).Build);
  }
  EXPECT_EQ(builds, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(got_proto, proto);
  // Far more events of an unregistered type than are held: the oldest go,
  // the newest wait for their handler, ahead of what is sent after it.
  for (int i = 0; i < 200; i++)
    ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_UpdateCompanyInfo, Company("c" + std::to_string(i))).ok());
  ASSERT_TRUE(parent->SendDataJson(Event_ChildToParent_Heartbeat).ok());
  ASSERT_EQ(marker.WaitFor(2).size(), 2u);
  ASSERT_TRUE(child->RegisterEventProc(Event_ParentToChild_UpdateCompanyInfo, &late, false).ok());
  ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_UpdateCompanyInfo, Company("end")).ok());
  auto code = [](const Recorder::Got& g) { return std::get<DataJson_CompanyInfo>(g.json.Data).Code; };
  (void)Eventually([&] {
    auto g = late.WaitFor(1);
    return !g.empty() && code(g.back()) == "end";
  });
  auto kept = late.WaitFor(1);
  ASSERT_GE(kept.size(), 2u);
  EXPECT_LE(kept.size(), 9u);
  EXPECT_EQ(code(kept[kept.size() - 2]), "c199");
  EXPECT_EQ(code(kept.back()), "end");
}

// A sender writes its frame itself when the pipe is free: to a peer that
// has gone, the write fails with EPIPE, and the SIGPIPE it raises in the
// sending thread (which does not block it) must neither end the process nor
// be left pending; the thread's signal mask is as it was.
TEST(Node, SendingToAGonePeerRaisesNoSignal) {
  LogCatcher logs;
  auto parent = Parent();
  auto child = Child(*parent);
  ASSERT_TRUE(parent->Close().ok());  // every descriptor of the parent's end, the child's copies kept
  sigset_t before, after, pending;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  ASSERT_FALSE(sigismember(&before, SIGPIPE));
  EXPECT_TRUE(child->SendDataJson(Event_ChildToParent_Heartbeat).ok());  // sending never reports the pipe
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  EXPECT_FALSE(sigismember(&after, SIGPIPE));
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_TRUE(Eventually([&] { return logs.CountPrefix("<ipc>DispatcherWriteRoutine err:") == 1; }));
}

// The task that reads a lone message handles it itself and hands the
// reading on first: while that handler is held up, the next message is
// still read and handled by another task.
// Keeps the calling thread, and the threads it starts meanwhile, on the
// first processor it may use; the old set is restored after.
class OnOneProcessor {
 public:
  OnOneProcessor() {
    ok_ = sched_getaffinity(0, sizeof old_, &old_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; ok_ && c < CPU_SETSIZE; c++) {
      if (!CPU_ISSET(c, &old_)) continue;
      CPU_SET(c, &one);
      ok_ = sched_setaffinity(0, sizeof one, &one) == 0;
      break;
    }
  }
  ~OnOneProcessor() {
    if (ok_) (void)sched_setaffinity(0, sizeof old_, &old_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

// A handler blocked in a lone message must leave reading to another task:
// with the idle tasks asleep or staying awake, and on a single processor,
// where a task staying awake yields and may give up, after messages that
// came as requests and replies in turn.
TEST(Node, ABlockedHandlerOfALoneMessageDoesNotStopReading) {
  struct Gate : EventProc {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, inside = false;
    Error OnEventIPCJson(Node&, const DataJson&) override {
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      return Error();
    }
    Error OnEventIPCProtobuf(Node&, uint16_t, const uint8_t*, size_t) override { return Error(); }
  } gate;
  struct Echo : EventProc {
    Error OnEventIPCJson(Node&, const DataJson&) override { return Error(); }
    Error OnEventIPCProtobuf(Node& n, uint16_t, const uint8_t* data, size_t size) override {
      return n.SendDataProtobuf(302, data, size);
    }
  } echo;
  Recorder after, replies;
  struct Case {
    std::chrono::microseconds spin;
    bool one_processor;
  };
  for (Case c : {Case{std::chrono::microseconds(0), false}, Case{std::chrono::microseconds(50), false},
                 Case{std::chrono::microseconds(50), true}}) {
    std::optional<OnOneProcessor> pinned;
    if (c.one_processor) {
      pinned.emplace();
      ASSERT_TRUE(pinned->ok());
    }
    DispatcherOptions opts;
    opts.SpinBeforeSleep = c.spin;
    auto parent = Parent();
    ASSERT_TRUE(parent->RegisterEventProc(302, &replies, true).ok());
    ASSERT_TRUE(parent->StartChannelRead().ok());
    auto made = CreateNode(ChildFds(*parent), true, opts);
    ASSERT_TRUE(made.ok());
    auto child = std::move(*made);
    ASSERT_TRUE(child->RegisterEventProc(Event_ParentToChild_Quit, &gate, false).ok());
    ASSERT_TRUE(child->RegisterEventProc(Event_ParentToChild_SecurityTrigger, &after, true).ok());
    ASSERT_TRUE(child->RegisterEventProc(301, &echo, true).ok());
    // Requests and replies in turn: the child's tasks take them as an exchange.
    for (int i = 0; i < 3; i++) {
      size_t want = replies.Count() + 1;
      ASSERT_TRUE(parent->SendDataProtobuf(301, reinterpret_cast<const uint8_t*>("r"), 1).ok());
      ASSERT_EQ(replies.WaitFor(want).size(), want);
    }
    ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_Quit).ok());
    {
      std::unique_lock lock(gate.mu);
      ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate.inside; }));
    }
    size_t before = after.Count();
    ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_SecurityTrigger).ok());
    EXPECT_EQ(after.WaitFor(before + 1).size(), before + 1)
        << "spin " << c.spin.count() << " one processor " << c.one_processor;
    {
      std::lock_guard lock(gate.mu);
      gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_TRUE(child->Close().ok());
    ASSERT_TRUE(parent->Close().ok());
    std::lock_guard lock(gate.mu);
    gate.open = gate.inside = false;
  }
}

TEST(Node, FullOutboundQueueRefusesAndLeavesAGap) {
  auto parent = Parent();
  auto fds = ChildFds(*parent);
  std::string body = R"({"ReturnMessage":")" + std::string(900, 'x') + R"(","ReturnData":""})";
  // Nobody reads: the pipe fills, the write task blocks, the queue fills.
  uint64_t sent = 0;
  Error err;
  for (int i = 0; i < 5000 && err.ok(); i++) {
    err = parent->SendJsonText(Event_CallChildOut, body);
    if (err.ok()) sent++;
  }
  ASSERT_EQ(err.Text(), kOutboundQueueFull);
  EXPECT_EQ(parent->SendJsonText(Event_CallChildOut, body).Text(), kOutboundQueueFull);
  // Drain everything written so far; the next accepted message skips the
  // two refused numbers.
  size_t frame = 8 + 24 + body.size();
  std::string all = ReadExactly(fds[0], sent * frame);
  ASSERT_EQ(all.size(), sent * frame);
  ASSERT_TRUE(parent->SendJsonText(Event_CallChildOut, body).ok());
  std::string next = ReadExactly(fds[0], frame);
  ASSERT_EQ(next.size(), frame);
  EXPECT_EQ(ParseMessageHeader(reinterpret_cast<const uint8_t*>(next.data()) + 8).sequence_num, sent + 3);
  for (int fd : fds) ::close(fd);
}

TEST(Node, CloseOfIdleNodeIsPromptAndStopsEveryTask) {
  LogCatcher logs;
  // Declared before the nodes: their tasks may still hand them events until
  // the nodes are gone.
  Recorder at_parent, at_child;
  auto parent = Parent();
  auto child = Child(*parent);
  ASSERT_TRUE(parent->RegisterEventProc(1, &at_parent, false).ok());
  ASSERT_TRUE(child->RegisterEventProc(1, &at_child, false).ok());
  ASSERT_TRUE(parent->StartChannelRead().ok());
  // One message each way: every task has run and is waiting again.
  ASSERT_TRUE(parent->SendDataJson(1).ok());
  ASSERT_TRUE(child->SendDataJson(1).ok());
  ASSERT_EQ(at_parent.WaitFor(1).size(), 1u);
  ASSERT_EQ(at_child.WaitFor(1).size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(parent->Close().ok());
  auto took = std::chrono::steady_clock::now() - t0;
  // Generous bound: this catches a hang, not a slow close (bench measures it).
  EXPECT_LT(took, std::chrono::seconds(1));
  // The child may already have seen end of file and stopped its own reader.
  EXPECT_GE(logs.CountPrefix("<ipc>ChannelReadRoutine  - stopped"), 1u);
  EXPECT_EQ(logs.CountPrefix("<ipc>DispatcherWriteRoutine  - stopped"), 1u);
  EXPECT_EQ(logs.CountPrefix("<ipc>DispatcherEventRoutine  - stopped"), 2u);
  EXPECT_TRUE(parent->Close().ok());  // twice is fine
  // The parent's ends are gone: the child reads end of file, without an error line.
  (void)Eventually([&] { return child->ReadEnded(); });
  EXPECT_TRUE(child->ReadEnded());
  EXPECT_EQ(logs.CountPrefix("<ipc>ReadRoutine readChannel err:"), 0u);
  EXPECT_EQ(logs.CountPrefix("<ipc>ChannelReadRoutine  - stopped"), 2u);
}

// Session events carry the login state: a logout and the login after it
// must reach the handler in the order sent, even with slow handlers.
TEST(Node, SessionEventsAreHandledInSendingOrder) {
  struct Slow : EventProc {
    std::mutex mu;
    std::vector<int64_t> builds;
    std::atomic<int> inside{0}, overlap{0};
    Error OnEventIPCJson(Node&, const DataJson& e) override {
      if (inside.fetch_add(1) > 0) overlap++;
      if (e.EventType == 5) {
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (std::get<DataJson_UpdateUserToken>(e.Data).Build % 3)));
        std::lock_guard lock(mu);
        builds.push_back(std::get<DataJson_UpdateUserToken>(e.Data).Build);
      } else {
        std::lock_guard lock(mu);
        builds.push_back(-1);
      }
      inside--;
      return Error();
    }
    Error OnEventIPCProtobuf(Node&, uint16_t, const uint8_t*, size_t) override { return Error(); }
  } slow;
  auto parent = Parent();
  auto child = Child(*parent);
  ASSERT_TRUE(child->RegisterEventProc(5, &slow, false).ok());
  ASSERT_TRUE(child->RegisterEventProc(7, &slow, false).ok());
  const int n = 200;
  for (int i = 0; i < n; i++) {
    DataJson_UpdateUserToken t;
    t.Build = i;
    t.Logout = i % 2 == 0;
    ASSERT_TRUE(parent->SendDataJson(5, t).ok());
    if (i % 10 == 0) {
      ASSERT_TRUE(parent->SendDataJson(7, DataJson_CompanyInfo{}).ok());
    }
  }
  (void)Eventually([&] {
    std::lock_guard lock(slow.mu);
    return slow.builds.size() == n + 20;
  });
  std::lock_guard guard(slow.mu);
  ASSERT_EQ(slow.builds.size(), static_cast<size_t>(n + 20));
  std::vector<int64_t> want;
  for (int i = 0; i < n; i++) {
    if (i % 10 == 0) {
      want.push_back(i);
      want.push_back(-1);
    } else {
      want.push_back(i);
    }
  }
  EXPECT_EQ(slow.builds, want);
  EXPECT_EQ(slow.overlap.load(), 0);
}

TEST(Node, FullInboundQueuesDropAndReadingGoesOn) {
  struct Gate : EventProc {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> handled{0};
    Error OnEventIPCJson(Node&, const DataJson&) override {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      handled++;
      return Error();
    }
    Error OnEventIPCProtobuf(Node& n, uint16_t, const uint8_t*, size_t) override {
      return OnEventIPCJson(n, {});
    }
  } gate;
  LogCatcher logs;
  auto parent = Parent();
  auto fds = ChildFds(*parent);
  ASSERT_TRUE(parent->RegisterEventProc(1, &gate, false).ok());
  ASSERT_TRUE(parent->StartChannelRead().ok());
  // Up to two held by the event tasks, 512 queued, the rest dropped. The
  // frames (29 KiB) fit in the pipe at once; a frame of an unknown data type
  // behind them marks where the reader has seen them all.
  const int n = 600;
  std::string frames;
  for (int i = 0; i < n; i++) frames += Frame(i + 1, DataType_Json, 1, kPlaceholderJson);
  WriteAll(fds[1], frames + Frame(n + 1, 3, 1, "x"));
  const std::string last = "<ipc>ChannelReadCallback unknown data type: 3";
  EXPECT_TRUE(Eventually([&] { return logs.CountPrefix(last) == 1; }));  // no ASSERT: the gate must open
  const std::string full = "<ipc>ChannelReadCallback addToInboundQueue err: InboundQueue full";
  size_t dropped = logs.CountPrefix(full);
  EXPECT_GE(dropped, static_cast<size_t>(n - 514));
  EXPECT_LE(dropped, static_cast<size_t>(n - 512));
  {
    std::lock_guard lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  const int kept = n - static_cast<int>(dropped);
  (void)Eventually([&] { return gate.handled.load() >= kept; });
  EXPECT_EQ(gate.handled.load(), kept);
  WriteAll(fds[1], Frame(n + 2, DataType_Json, 1, kPlaceholderJson));  // reading went on
  (void)Eventually([&] { return gate.handled.load() >= kept + 1; });
  EXPECT_EQ(gate.handled.load(), kept + 1);
  ASSERT_TRUE(parent->Close().ok());
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace qv::ipc
