// A stand-in for the agent, built on the pipe link library, whose behaviour
// the test (or `make run`) chooses in "<executable>.conf" beside it, read at
// start ("key = value" lines; every key optional):
//   started = 1          send the started event (2) at once
//   heartbeat_ms = 10000 period of heartbeats (1); 0 sends none
//   ignore_term = 0      1: ignore SIGTERM
//   quit_after_ms = 0    after this long send the quit notice (4) and exit
//   linger = 0           1: keep running after the parent's end has closed
//   listen = 6 4001      further event types to handle (and record)
//   record = <path>      append one line per received event: "<pid> <type> <body>"
// It takes the link from descriptors 3 (read) and 4 (write), handles events
// 1, 3, 5 and 7, exits 1 on a quit request (3) and 0 when the parent's end
// closes.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "qv/ipc/node.h"
#include "qv/text.h"

namespace {

std::map<std::string, std::string> ReadConf(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto lines = qv::ReadKeyValues(text.str(), {}, qv::UnknownKeys::kIgnore);  // ignoring, it never fails
  if (lines.ok())
    for (auto& [key, value] : *lines) out[key] = value;  // a later line wins
  return out;
}

long Num(const std::map<std::string, std::string>& conf, const std::string& key, long fallback) {
  auto it = conf.find(key);
  return it == conf.end() ? fallback : std::stol(it->second);
}

std::atomic<bool> g_quit{false};

class Agent : public qv::ipc::EventProc {
 public:
  explicit Agent(std::string record) : record_(std::move(record)) {}
  qv::Error OnEventIPCJson(qv::ipc::Node&, const qv::ipc::DataJson& e) override {
    auto body = qv::ipc::EncodePayload(e.Data);
    Record(std::to_string(e.EventType) + " " + (body.ok() ? *body : body.error().Text()));
    if (e.EventType == qv::ipc::Event_ParentToChild_Quit) g_quit = true;
    return qv::Error();
  }
  qv::Error OnEventIPCProtobuf(qv::ipc::Node&, uint16_t, const uint8_t*, size_t) override { return qv::Error(); }
  void Record(const std::string& what) {
    if (record_.empty()) return;
    std::lock_guard lock(mu_);
    std::ofstream(record_, std::ios::app) << ::getpid() << " " << what << "\n";
  }

 private:
  std::string record_;
  std::mutex mu_;
};

}  // namespace

int main(int, char** argv) {
  auto conf = ReadConf(std::string(argv[0]) + ".conf");
  if (Num(conf, "ignore_term", 0) == 1) ::signal(SIGTERM, SIG_IGN);
  qv::ipc::SetLogger([](std::string_view) {});  // standard error is /dev/null anyway
  // Reading starts once the handlers are in place, so no early event is lost.
  auto made = qv::ipc::CreateNode(std::vector<int>{3, 4}, false);
  if (!made.ok()) return 1002;
  auto& node = *made;
  Agent agent(conf.count("record") ? conf["record"] : "");
  std::vector<uint16_t> types = {1, 3, 5, 7};
  if (conf.count("listen")) {
    std::istringstream more(conf["listen"]);
    for (unsigned t; more >> t;) types.push_back(static_cast<uint16_t>(t));
  }
  for (uint16_t t : types) (void)node->RegisterEventProc(t, &agent, true);  // a fresh node cannot refuse
  if (!node->StartChannelRead().ok()) return 1002;
  agent.Record("start");
  if (Num(conf, "started", 1) == 1) (void)node->SendDataJson(qv::ipc::Event_ChildToParent_Started);

  using Clock = std::chrono::steady_clock;
  const auto beat = std::chrono::milliseconds(Num(conf, "heartbeat_ms", 10000));
  const auto quit_after = std::chrono::milliseconds(Num(conf, "quit_after_ms", 0));
  const auto start = Clock::now();
  auto next_beat = start + beat;
  const bool linger = Num(conf, "linger", 0) == 1;
  while (!g_quit && (linger || !node->ReadEnded())) {
    auto now = Clock::now();
    if (beat.count() > 0 && now >= next_beat) {
      (void)node->SendDataJson(qv::ipc::Event_ChildToParent_Heartbeat);  // a full queue skips one beat
      next_beat += beat;
    }
    if (quit_after.count() > 0 && now - start >= quit_after) {
      (void)node->SendDataJson(qv::ipc::Event_ChildToParent_Quit);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the write task send it
      (void)node->Close();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)node->Close();
  return g_quit ? 1 : 0;
}
