// Helpers shared by the ipc tests: a recording handler and a log catcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qv/ipc/node.h"

namespace qv::ipc::testing {

// Records every event it is handed.
class Recorder : public EventProc {
 public:
  struct Got {
    uint16_t type;
    DataJson json;       // JSON events
    std::string bytes;   // protobuf events
  };
  Error OnEventIPCJson(Node&, const DataJson& e) override {
    Add({e.EventType, e, {}});
    return Error();
  }
  Error OnEventIPCProtobuf(Node&, uint16_t type, const uint8_t* data, size_t n) override {
    Add({type, {}, std::string(reinterpret_cast<const char*>(data), n)});
    return Error();
  }
  // Waits until n events arrived (or 5 s passed); returns what arrived.
  std::vector<Got> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  void Add(Got g) {
    {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(g));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

// Catches the library's log lines while alive.
class LogCatcher {
 public:
  LogCatcher() {
    SetLogger([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCatcher() { SetLogger(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t CountPrefix(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.starts_with(prefix);
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qv::ipc::testing
