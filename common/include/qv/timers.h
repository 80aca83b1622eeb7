// One-shot timers that the code which started them cancels, for steps that
// wait on a time limit beside other events and must leave no timer behind
// however they return (an install-progress stream, a disk-image step).
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/mutex.h"
#include "qv/queue.h"
#include "qv/thread.h"

namespace qv {

// The table of running timers, keyed by the channel each one delivers to.
// One thread ("timers"), owned and joined by the table, delivers them on the
// given clock; a test drives them with a ManualClock.
class CancellableTimers {
 public:
  // Receives the clock's wall time once, when its timer is due.
  using Channel = std::shared_ptr<BoundedQueue<Clock::WallTime>>;

  explicit CancellableTimers(Clock& clock);
  // Stops the thread; timers not yet due never deliver.
  ~CancellableTimers();
  CancellableTimers(const CancellableTimers&) = delete;
  CancellableTimers& operator=(const CancellableTimers&) = delete;

  // Starts a timer of `d` and remembers it under the returned channel until
  // TimeAfterCancel forgets it (a timer that has delivered is remembered too).
  Channel TimeAfterAllowCancel(std::chrono::nanoseconds d);
  // Stops the timer remembered for `ch`, takes a time it already delivered
  // out of `ch`, and forgets it. A channel not remembered (never made here,
  // already cancelled, null) is ignored.
  void TimeAfterCancel(const Channel& ch);
  // How many timers are remembered.
  size_t Remembered() const;

 private:
  struct Timer {
    Clock::MonoTime due;
    bool delivered = false;
  };

  void Run();

  Clock& clock_;
  // Guards the fields below. Taken before a channel's own lock and the
  // clock's; nothing else is taken while it is held.
  mutable Mutex mu_;
  std::map<Channel, Timer> timers_ QV_GUARDED_BY(mu_);
  Context wake_ QV_GUARDED_BY(mu_);  // cancelled when the loop must look again
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  Thread thread_;  // last: starts once the rest is in place
};

}  // namespace qv
