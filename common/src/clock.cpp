/*
 * Provides the system's clock and a clock that moves only when told to. The manual one keeps wall
 * time, elapsed time and a count of sleepers under one mutex, and signals each change through one
 * condition variable. A driver can therefore wait until the expected sleepers are in place and
 * then move time past their deadlines.
 */
#include "qv/clock.h"

namespace qv {
namespace {

class Real : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx) override { return ctx.WaitFor(d); }
};

}  // namespace

Clock& RealClock() {
  static Real clock;
  return clock;
}

ManualClock::ManualClock(WallTime start) : wall_(start) {}

Clock::WallTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::MonoTime ManualClock::Mono() const {
  std::lock_guard lock(mu_);
  return MonoTime(elapsed_);
}

bool ManualClock::Sleep(std::chrono::nanoseconds d, const Context& ctx) {
  std::unique_lock lock(mu_);
  return SleepLocked(lock, elapsed_ + d, ctx);
}

bool ManualClock::SleepUntil(MonoTime t, const Context& ctx) {
  std::unique_lock lock(mu_);
  return SleepLocked(lock, t.time_since_epoch(), ctx);
}

// Needs the lock held on entry. Returns true when cancelled, like Context::WaitFor; a deadline
// already reached skips the loop.
bool ManualClock::SleepLocked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds deadline,
                              const Context& ctx) {
  ++sleepers_;
  cv_.notify_all();
  // Cancellation arrives from outside the clock's lock: poll it briefly.
  bool cancelled = false;
  while (elapsed_ < deadline) {
    if (ctx.Cancelled()) {
      cancelled = true;
      break;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  --sleepers_;
  cv_.notify_all();
  // Asks again, so a cancellation that came along with the deadline still counts.
  return cancelled || ctx.Cancelled();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  cv_.notify_all();
}

void ManualClock::Set(WallTime t) {
  {
    std::lock_guard lock(mu_);
    // Elapsed time never runs back: from 100 s, Set to 160 s adds 60 s, while Set to 90 s moves
    // only the wall time.
    if (t > wall_) elapsed_ += t - wall_;
    wall_ = t;
  }
  cv_.notify_all();
}

int ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace qv
