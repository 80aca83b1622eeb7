// One-shot timers of a device's peers, all run by one scheduler thread per
// device: a binary min-heap of deadlines, so arming, re-arming and stopping a
// timer cost O(log n) and a thousand peers cost no thread more than one.
//
// Locks: a timer's running lock is taken before the scheduler's lock, never
// the other way round. The scheduler's lock is a leaf held only for the heap
// and the timers' fields; no expiry runs while it is held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv/clock.h"
#include "qv/error.h"
#include "qv/thread.h"

namespace qv::wireguard {

// Runs the expiries of its timers on its thread, one at a time in deadline
// order. An expiry that blocks delays the others, so expiries only send,
// queue and take the device's locks briefly.
class TimerScheduler {
 public:
  explicit TimerScheduler(Clock& clock);
  ~TimerScheduler() { Stop(); }
  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;

  // Starts the thread; its error when no thread could be started.
  qv::Error Start(std::string threadName);
  // Stops the thread (within one clock poll) and waits for it; timers still
  // armed never run. Timers may outlive the scheduler.
  void Stop();
  // Timers armed and not yet run (for tests and diagnostics).
  size_t Armed() const;

 private:
  friend class Timer;
  struct Entry;
  struct Core;
  std::shared_ptr<Core> core_;
  qv::Thread thread_;
};

// A one-shot timer on a scheduler. Mod and Del never wait for a running
// expiry; DelSync does.
class Timer {
 public:
  Timer(TimerScheduler& scheduler, std::function<void()> expiry);
  // Never waits for a running expiry: the expiry keeps what it uses alive
  // (an expiry may drop the last hold on the timer's owner).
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
  std::shared_ptr<TimerScheduler::Core> core_;
  std::shared_ptr<TimerScheduler::Entry> entry_;
};

}  // namespace qv::wireguard
