// An injectable clock so that tests can drive long timings. Production code
// takes a Clock& (default: RealClock()) instead of calling the std clocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qv/context.h"

namespace qv {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Mono() const = 0;
  // Sleeps for d or until ctx is cancelled; true when cancelled.
  virtual bool Sleep(std::chrono::nanoseconds d, const Context& ctx) = 0;
  // Sleeps until the monotonic time t or until ctx is cancelled; true when
  // cancelled. Unlike Sleep(t - Mono()), a clock that moves between the two
  // readings cannot stretch the sleep.
  virtual bool SleepUntil(MonoTime t, const Context& ctx) { return Sleep(t - Mono(), ctx); }
};

// The process's real clock.
Clock& RealClock();

// A clock that moves only when told to. Sleepers wake when Advance moves the
// time past their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{});
  WallTime Now() const override;
  MonoTime Mono() const override;
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx) override;
  bool SleepUntil(MonoTime t, const Context& ctx) override;

  void Advance(std::chrono::nanoseconds d);
  void Set(WallTime t);
  // Number of threads currently inside Sleep; lets tests wait for a task
  // to reach its sleep before advancing.
  int Sleepers() const;
  // Blocks until at least n threads sleep or the real timeout passes.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime wall_;
  std::chrono::nanoseconds elapsed_{0};
  int sleepers_ = 0;

  bool SleepLocked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds deadline, const Context& ctx);
};

}  // namespace qv
