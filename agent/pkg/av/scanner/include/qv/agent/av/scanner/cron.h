// Five-field cron expressions (minute, hour, day of month, month, day of
// week) evaluated in the system's local time zone, and a scheduler that
// fires one function at the times of one expression.
//
// Fields take "*", "?", numbers, ranges "a-b", steps "/n" and lists "a,b";
// months and week days also take three-letter English names; 7 is Sunday
// too. When both day fields are restricted a day matching either is due
// (the common cron rule); otherwise both must match. A sixth field and the
// "@" shorthands are refused. A local time that a daylight-saving change
// skips does not fire; one it repeats fires once.
#pragma once

#include <bitset>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/task_group.h"

namespace qv::agent::av::scanner {

class CronSpec {
 public:
  static Result<CronSpec> Parse(std::string_view text);
  // The first due time strictly after `after`, within five years.
  std::optional<std::chrono::system_clock::time_point> Next(std::chrono::system_clock::time_point after) const;

 private:
  bool DayMatches(int mday, int wday) const;
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;
  std::bitset<13> month_;
  std::bitset<8> dow_;
  bool dom_star_ = false, dow_star_ = false;
};

// Runs `fire` at each due time of one expression, each firing in a task of
// its own (a firing does not wait for the previous one). The waiting loop
// runs on the given clock; Stop ends it within a moment and waits for the
// firings (which end with the context they are given).
//
// Locking: mu_ guards ctx_ and started_; it is never held while waiting.
class CronScheduler {
 public:
  explicit CronScheduler(Clock& clock) : clock_(clock) {}
  ~CronScheduler() { Stop(); }
  // Starts the loop; false when it already ran.
  bool Start(CronSpec spec, std::function<void()> fire);
  void Stop();

 private:
  void Loop(CronSpec spec, std::function<void()> fire, Context ctx);
  Clock& clock_;
  Mutex mu_;
  Context ctx_ QV_GUARDED_BY(mu_) = Context::Background().Child();
  bool started_ QV_GUARDED_BY(mu_) = false;
  TaskGroup tasks_;
};

}  // namespace qv::agent::av::scanner
