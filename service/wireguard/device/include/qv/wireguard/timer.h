// One-shot timers driven by an injectable clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "qv/clock.h"
#include "qv/context.h"

namespace qv::wireguard {

// A one-shot timer whose expiry runs on the timer's own thread. Mod and Del
// never wait for a running expiry; DelSync does.
class Timer {
 public:
  Timer(Clock& clock, std::function<void()> expiry);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Mod(std::chrono::nanoseconds d);
  void Del();
  void DelSync();
  bool IsPending() const;
  // Called from inside an expiry: from now on DelSync no longer waits for
  // it. Does nothing on other threads.
  static void ReleaseRunning();
  // When a pending timer runs out (for tests and diagnostics).
  std::optional<Clock::MonoTime> Deadline() const;

 private:
  struct State;
  static void Loop(std::shared_ptr<State> s);
  static void Fire(State& s);
  std::shared_ptr<State> s_;
  std::thread thread_;
};

}  // namespace qv::wireguard
