// Interval job runner. A job is a function, an interval of at least 1 s and
// optional daily working-time ranges (local time) outside which it does not
// start. Every run gets a thread of its own; the loop sleeps until the
// nearest due time or a change of the job list, never polling.
//
// The process-wide runner (Shared()) starts its loop when the process
// starts. Its threads block INT and TERM, so a main thread that waits for
// them with sigwait still receives them (job runs that start programs must
// clear the mask in the child).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/thread.h"

namespace qv::cron {

using JobFunc = std::function<void()>;
using JobId = int64_t;

// A daily working-time range as written by callers: "9:00:00", "18:00:00".
// Both ends are included.
struct TimeRange {
  std::string start;
  std::string end;
};

// A parsed range: seconds since local midnight.
struct DayRange {
  int start = 0;
  int end = 0;
};

// Parses "H:MM:SS" or "HH:MM:SS" (hours 0-23). Errors read like
// `parsing time "24:00:00": hour out of range`.
Result<int> ParseTimeOfDay(const std::string& text);

// Parses every pair; a pair with a bad side is logged
// ("AddJob parse time error: ...") and skipped.
std::vector<DayRange> ParseTimeRanges(const std::vector<TimeRange>& ranges);

// The next due time after r for interval d: r + d when there are no ranges
// or when that falls inside a range placed on r's local date; otherwise the
// earliest range start after it, never later than r + d + 24 h.
Clock::WallTime NextTime(Clock::WallTime r, std::chrono::nanoseconds d, const std::vector<DayRange>& ranges);

class Manager {
 public:
  explicit Manager(Clock& clock = RealClock());
  // Stops the loop and joins every thread the runner started, job runs
  // included.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the loop; false when it already runs.
  bool Start();
  // Stops the loop (it ends within a second; Stop waits for it). True when
  // it was running, false afterwards. Job runs already started finish on
  // their own.
  bool Stop();

  // The first run comes one interval after now, moved into the ranges.
  // An interval below 1 s counts as 1 s. Ids start at 1 and are never reused.
  JobId AddJob(std::chrono::nanoseconds interval, JobFunc f, const std::vector<TimeRange>& ranges = {});
  // Runs f once at once (whatever the ranges), then as AddJob.
  JobId ScheduleJob(std::chrono::nanoseconds interval, JobFunc f, const std::vector<TimeRange>& ranges = {});
  // New interval and ranges (none clears them); due time recomputed from now.
  bool UpdateJob(JobId id, std::chrono::nanoseconds interval, const std::vector<TimeRange>& ranges = {});
  // A run already started is not affected.
  bool CancelJob(JobId id);

  // The job's next due time; nullopt for an unknown id.
  std::optional<Clock::WallTime> NextRun(JobId id) const;
  // Blocks until the loop has seen every change of the job list and waits
  // again; false on timeout or when the loop is not running. For tests that
  // drive a ManualClock.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Job {
    JobId id = 0;
    Clock::WallTime t;
    std::chrono::nanoseconds d{0};
    std::vector<DayRange> ranges;
    std::shared_ptr<JobFunc> f;
  };
  struct Run {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  JobId Add(std::chrono::nanoseconds interval, std::shared_ptr<JobFunc> f, const std::vector<TimeRange>& ranges);
  void Loop(Context stop);
  void Wake();  // caller holds mu_
  void Trigger(JobId id, std::shared_ptr<JobFunc> f);
  void ReapFinished();
  std::chrono::nanoseconds Pass(Clock::WallTime now, bool& any);  // caller holds mu_

  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_cv_;
  std::vector<Job> jobs_;
  JobId current_id_ = 0;
  std::optional<Context> stop_;  // none while stopped
  std::optional<Context> wait_;  // the loop's current wait; cancelled to wake it
  uint64_t changes_ = 0;
  uint64_t seen_changes_ = 0;
  bool waiting_ = false;
  Thread loop_;

  std::mutex runs_mu_;
  std::list<Run> runs_;
};

// The process-wide runner, started when the process starts.
Manager& Shared();
JobId AddJob(std::chrono::nanoseconds interval, JobFunc f, const std::vector<TimeRange>& ranges = {});
JobId ScheduleJob(std::chrono::nanoseconds interval, JobFunc f, const std::vector<TimeRange>& ranges = {});
bool UpdateJob(JobId id, std::chrono::nanoseconds interval, const std::vector<TimeRange>& ranges = {});
bool CancelJob(JobId id);
bool Stop();

}  // namespace qv::cron
