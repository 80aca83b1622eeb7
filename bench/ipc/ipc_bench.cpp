// The pipe link between two processes against a raw pipe loop of the same
// message sizes, in one run: messages per second (one way, at most 256 in
// flight), round-trip latency p50/p99 (to the thread that sent, and from
// handler to handler), and heap allocations per message in steady state.
//
//   ipc_bench            runs everything and prints a table
//   ipc_bench one SIZE [ROUNDS]   one node row of SIZE bytes (for profiling)
//   ipc_bench peer ...   (internal) the far end, on descriptors 3 and 4
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "qv/ipc/node.h"
#include "qv/process/spawn.h"

// ---- allocation counter ----
static std::atomic<uint64_t> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace qv::ipc;
using Clock = std::chrono::steady_clock;
using qv::Error;

constexpr uint16_t kBenchEvent = Event_CallChildOut;
constexpr int kWindow = 256, kAckEvery = 128;

// A CallChildOut record whose JSON text is exactly `size` bytes.
DataJson_CallChildOut Body(size_t size, const char* tag) {
  size_t bare = std::string(R"({"ReturnMessage":"","ReturnData":""})").size() + std::strlen(tag);
  return {std::string(size - bare, 'x'), tag};
}

std::string Encoded(size_t size, const char* tag) { return *EncodePayload(Body(size, tag)); }

// ---- far end ----

struct PeerProc : EventProc {
  std::atomic<uint64_t> got{0};  // two event tasks count
  Error OnEventIPCJson(Node& n, const DataJson& e) override {
    const auto& rec = std::get<DataJson_CallChildOut>(e.Data);
    if (rec.ReturnData == "e") return n.SendDataJson(kBenchEvent, e.Data);  // echo
    if (++got % kAckEvery == 0) return n.SendJsonText(kBenchEvent, R"({"ReturnMessage":"","ReturnData":"a"})");
    return Error();
  }
  Error OnEventIPCProtobuf(Node&, uint16_t, const uint8_t*, size_t) override { return Error(); }
};

int RunNodePeer() {
  SetLogger([](std::string_view) {});
  auto node = CreateNode(std::vector<int>{3, 4}, true);
  if (!node.ok()) return 1;
  PeerProc proc;
  (void)(*node)->RegisterEventProc(kBenchEvent, &proc, true);
  while (!(*node)->ReadEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

// Raw: fixed-size messages; echo them ("lat") or ack every kAckEvery ("tput").
bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int RunRawPeer(bool echo, size_t size) {
  std::vector<char> buf(size);
  uint64_t got = 0;
  while (ReadFull(3, buf.data(), size)) {
    if (echo) {
      if (!WriteFull(4, buf.data(), size)) break;
    } else if (++got % kAckEvery == 0 && !WriteFull(4, "a", 1)) {
      break;
    }
  }
  return 0;
}

// ---- near end ----

struct Stats {
  double msgs_per_s = 0, p50_us = 0, p99_us = 0;
  double handler_p50_us = 0, handler_p99_us = 0;  // round trips from handler to handler
};

// Round trips driven from the handler itself: each echo that comes back
// sends the next, as a raw loop's one thread writes and reads; no hand-off
// to another thread of ours is in the measured path.
class PingPong : public EventProc {
 public:
  PingPong(DataJson_CallChildOut msg, int rounds) : msg_(std::move(msg)), left_(rounds) { us_.reserve(rounds); }
  void Start(Node& n) {
    sent_ = Clock::now();
    (void)n.SendDataJson(kBenchEvent, msg_);
  }
  Error OnEventIPCJson(Node& n, const DataJson&) override {
    auto now = Clock::now();
    us_.push_back(std::chrono::duration<double, std::micro>(now - sent_).count());
    if (--left_ > 0) {
      sent_ = Clock::now();
      return n.SendDataJson(kBenchEvent, msg_);
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    return Error();
  }
  Error OnEventIPCProtobuf(Node&, uint16_t, const uint8_t*, size_t) override { return Error(); }
  std::vector<double> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return us_;
  }

 private:
  DataJson_CallChildOut msg_;
  int left_;  // used by the one event task at a time
  Clock::time_point sent_;
  std::vector<double> us_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class Waiter : public EventProc {
 public:
  Error OnEventIPCJson(Node&, const DataJson&) override {
    {
      std::lock_guard lock(mu_);
      n_++;
    }
    cv_.notify_all();
    return Error();
  }
  Error OnEventIPCProtobuf(Node&, uint16_t, const uint8_t*, size_t) override { return Error(); }
  void WaitAtLeast(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  uint64_t Count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t n_ = 0;
};

pid_t SpawnPeer(const std::vector<std::string>& args, const std::vector<int>& fds) {
  auto pid = qv::process::SpawnWithDescriptors("/proc/self/exe", args, fds);
  if (!pid.ok()) {
    std::fprintf(stderr, "spawn: %s\n", pid.error().Text().c_str());
    std::exit(1);
  }
  return *pid;
}

Stats Percentiles(std::vector<double> us, Stats s) {
  std::sort(us.begin(), us.end());
  s.p50_us = us[us.size() / 2];
  s.p99_us = us[us.size() * 99 / 100];
  return s;
}

// pre_encoded: the sender hands over JSON text made once (no encoding per
// message); the receiver still decodes every message into its record.
Stats BenchNode(size_t size, int count, int rounds, bool pre_encoded) {
  DispatcherOptions opts;
  opts.RoutineCountEvent = 1;  // acks and echoes in order
  auto made = CreateNode(std::nullopt, false, opts);
  auto& node = *made;
  Waiter w;
  (void)node->RegisterEventProc(kBenchEvent, &w, true);
  auto handle = node->RemoteHandle();
  pid_t pid = SpawnPeer({"peer", "node"}, *handle);
  (void)node->StartChannelRead();
  Stats s;
  // One way, at most kWindow in flight; each message encoded on send.
  DataJson_CallChildOut body = Body(size, "t");
  std::string text = Encoded(size, "t");
  auto send = [&] {
    return pre_encoded ? node->SendJsonText(kBenchEvent, text).ok() : node->SendDataJson(kBenchEvent, body).ok();
  };
  auto t0 = Clock::now();
  for (int i = 1; i <= count; i++) {
    if (i > kWindow) w.WaitAtLeast(static_cast<uint64_t>((i - kWindow) / kAckEvery));
    while (!send()) std::this_thread::yield();
  }
  w.WaitAtLeast(static_cast<uint64_t>(count / kAckEvery));
  s.msgs_per_s = count / std::chrono::duration<double>(Clock::now() - t0).count();
  // Round trips.
  DataJson_CallChildOut echo = Body(size, "e");
  std::vector<double> us;
  uint64_t base = w.Count();
  for (int i = 1; i <= rounds; i++) {
    auto a = Clock::now();
    (void)node->SendDataJson(kBenchEvent, echo);
    w.WaitAtLeast(base + static_cast<uint64_t>(i));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  PingPong pp(echo, rounds);
  (void)node->RegisterEventProc(kBenchEvent, &pp, true);
  pp.Start(*node);
  Stats h = Percentiles(pp.Wait(), {});
  s.handler_p50_us = h.p50_us;
  s.handler_p99_us = h.p99_us;
  (void)node->Close();
  int st;
  ::waitpid(pid, &st, 0);
  return Percentiles(std::move(us), s);
}

Stats BenchRaw(size_t size, int count, int rounds) {
  Stats s;
  std::vector<char> msg(size, 'x'), back(size);
  {
    int down[2], up[2];
    if (::pipe(down) || ::pipe(up)) std::exit(1);
    pid_t pid = SpawnPeer({"peer", "raw-tput", std::to_string(size)}, {down[0], up[1]});
    ::close(down[0]);
    ::close(up[1]);
    auto t0 = Clock::now();
    char ack;
    for (int i = 1; i <= count; i++) {
      if (!WriteFull(down[1], msg.data(), size)) std::exit(1);
      if (i % kAckEvery == 0 && i > kWindow && !ReadFull(up[0], &ack, 1)) std::exit(1);
    }
    for (int i = std::max(count - kWindow, 0) / kAckEvery; i < count / kAckEvery; i++) ReadFull(up[0], &ack, 1);
    s.msgs_per_s = count / std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(down[1]);
    ::close(up[0]);
    int st;
    ::waitpid(pid, &st, 0);
  }
  int down[2], up[2];
  if (::pipe(down) || ::pipe(up)) std::exit(1);
  pid_t pid = SpawnPeer({"peer", "raw-lat", std::to_string(size)}, {down[0], up[1]});
  ::close(down[0]);
  ::close(up[1]);
  std::vector<double> us;
  for (int i = 0; i < rounds; i++) {
    auto a = Clock::now();
    WriteFull(down[1], msg.data(), size);
    ReadFull(up[0], back.data(), size);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  ::close(down[1]);
  ::close(up[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return Percentiles(std::move(us), s);
}

// Allocations per message, both ends in this process, after a warm-up.
struct Counter : EventProc {
  std::atomic<uint64_t> n{0};
  Error OnEventIPCJson(Node&, const DataJson&) override {
    n++;
    return Error();
  }
  Error OnEventIPCProtobuf(Node&, uint16_t, const uint8_t*, size_t) override {
    n++;
    return Error();
  }
};

double AllocsPerMessage(const char* what, size_t size) {
  auto parent = CreateNode(std::nullopt, false).value();
  auto h = *parent->RemoteHandle();
  auto child = CreateNode(std::vector<int>{::dup(h[0]), ::dup(h[1])}, true).value();
  Counter c;
  for (uint16_t t : {Event_ChildToParent_Heartbeat, kBenchEvent, uint16_t(300)}) (void)child->RegisterEventProc(t, &c, true);
  std::string json = Encoded(size, "t");
  DataJson_CallChildOut rec = Body(size, "t");
  auto send = [&] {
    std::string_view w = what;
    Error e;
    if (w == "transport") e = parent->SendDataProtobuf(300, reinterpret_cast<const uint8_t*>(json.data()), json.size());
    if (w == "heartbeat") e = parent->SendDataJson(Event_ChildToParent_Heartbeat);
    if (w == "json-text") e = parent->SendJsonText(kBenchEvent, json);
    if (w == "json-record") e = parent->SendDataJson(kBenchEvent, rec);
    return e.ok();
  };
  auto run = [&](int n) {
    uint64_t start = c.n.load();
    for (int i = 0; i < n; i++) {
      while (!send()) std::this_thread::yield();
      while (c.n.load() + 64 < start + static_cast<uint64_t>(i)) std::this_thread::yield();  // keep queues short
    }
    while (c.n.load() < start + static_cast<uint64_t>(n)) std::this_thread::yield();
  };
  run(3000);  // warm-up: pools fill
  uint64_t before = g_allocs.load();
  run(10000);
  double per = (g_allocs.load() - before) / 10000.0;
  (void)child->Close();
  (void)parent->Close();
  return per;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "peer") {
    std::string mode = argv[2];
    if (mode == "node") return RunNodePeer();
    size_t size = argc > 3 ? std::stoul(argv[3]) : 100;
    return RunRawPeer(mode == "raw-lat", size);
  }
  SetLogger([](std::string_view) {});
  if (argc >= 3 && std::string(argv[1]) == "one") {
    size_t size = std::stoul(argv[2]);
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5000;
    Stats s = BenchNode(size, size <= 100 ? 200000 : 100000, rounds, false);
    std::printf("%zu B: %.0f msgs/s, p50 %.1f us (thread) %.1f us (handler)\n", size, s.msgs_per_s, s.p50_us,
                s.handler_p50_us);
    return 0;
  }
  std::printf("%-34s %6s %12s %10s %10s\n", "path (p50/p99: round trip)", "bytes", "msgs/s", "p50 us", "p99 us");
  for (size_t size : {100u, 1000u}) {
    int count = size == 100 ? 200000 : 100000, rounds = 5000;
    Stats raw = BenchRaw(size, count, rounds);
    Stats ipc = BenchNode(size, count, rounds, false);
    Stats pre = BenchNode(size, count, rounds, true);
    std::printf("%-34s %6zu %12.0f %10.1f %10.1f\n", "raw pipe write/read", size, raw.msgs_per_s, raw.p50_us, raw.p99_us);
    std::printf("%-34s %6zu %12.0f %10.1f %10.1f\n", "ipc JSON event (encode+decode)", size, ipc.msgs_per_s, ipc.p50_us,
                ipc.p99_us);
    std::printf("%-34s %6zu %12s %10.1f %10.1f\n", "ipc JSON event, handler to handler", size, "", ipc.handler_p50_us,
                ipc.handler_p99_us);
    std::printf("%-34s %6zu %12.0f\n", "ipc JSON text made once (decode)", size, pre.msgs_per_s);
    std::printf("%-34s %6zu %11.0f%% %9.0f%%\n", "  ipc / raw throughput (both ipc)", size,
                100.0 * ipc.msgs_per_s / raw.msgs_per_s, 100.0 * pre.msgs_per_s / raw.msgs_per_s);
    std::printf("%-34s %6zu %12s %9.1fx %9.1fx\n", "  ipc / raw round trip p50 (thread, handler)", size, "",
                ipc.p50_us / raw.p50_us, ipc.handler_p50_us / raw.p50_us);
  }
  std::printf("\nheap allocations per message, steady state (send + receive, one process):\n");
  for (const char* what : {"transport", "heartbeat", "json-text", "json-record"})
    for (size_t size : {100u, 1000u})
      std::printf("  %-12s %5zu bytes: %.2f\n", what, size, AllocsPerMessage(what, size));
  return 0;
}
