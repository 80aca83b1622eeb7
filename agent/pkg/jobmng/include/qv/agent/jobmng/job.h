// Job kinds of the agent: cron jobs run by the one scheduler task when due,
// daemon jobs started once and stopped on demand in priority order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "qv/context.h"
#include "qv/wait_group.h"

namespace qv::agent::jobmng {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class CronJob {
 public:
  virtual ~CronJob() = default;
  virtual std::string CronJobName() const = 0;
  virtual void Do(const Context& ctx) = 0;
  virtual Duration GetInterval() const = 0;
  virtual TimePoint GetNextScheduledTime() const = 0;
  virtual void SetInterval(Duration d) = 0;
  virtual void SetNextScheduledTime(TimePoint t) = 0;
};

// Name, interval and next time as plain reads and writes (mu_ guards the
// two times, so DoCronJobOnce beside the scheduler stays race-free).
class BaseCronJob : public CronJob {
 public:
  BaseCronJob(std::string name, Duration interval, TimePoint next)
      : name_(std::move(name)), interval_(interval), next_(next) {}
  std::string CronJobName() const override { return name_; }
  Duration GetInterval() const override;
  TimePoint GetNextScheduledTime() const override;
  void SetInterval(Duration d) override;
  void SetNextScheduledTime(TimePoint t) override;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  Duration interval_;
  TimePoint next_;
};

class DaemonJob {
 public:
  virtual ~DaemonJob() = default;
  virtual std::string DaemonJobName() const = 0;
  virtual bool IsRunning() const = 0;
  virtual int64_t Priority() const = 0;
  // One run; returns when it has ended.
  virtual void Start(const Context& ctx) = 0;
  // Ends the run and waits for it.
  virtual void Stop() = 0;
  // Waits for the run to end; at once when not running.
  virtual void Wait() = 0;
};

class BaseDaemonJob : public DaemonJob {
 public:
  BaseDaemonJob(std::string name, int64_t priority) : name_(std::move(name)), priority_(priority) {}
  std::string DaemonJobName() const override { return name_; }
  bool IsRunning() const override { return running_.load() == 1; }
  int64_t Priority() const override { return priority_; }
  bool CASToRunningTrue();
  bool CASToRunningFalse();

 private:
  const std::string name_;
  const int64_t priority_;
  std::atomic<uint32_t> running_{0};
};

// The standard life cycle: Start runs Run(job_ctx) in the calling task and
// counts it in the wait group; Stop cancels the job context and waits.
// Extra tasks of a job are counted with Group().
class StandardDaemonJob : public BaseDaemonJob {
 public:
  using BaseDaemonJob::BaseDaemonJob;
  void Start(const Context& ctx) final;
  void Stop() final;
  void Wait() final;

 protected:
  // The job's work; returns when job_ctx is cancelled or the work is done.
  virtual void Run(const Context& job_ctx) = 0;
  WaitGroup& Group() { return wg_; }

 private:
  std::mutex mu_;  // guards job_ctx_ and has_ctx_
  Context job_ctx_ = Context::Background();
  bool has_ctx_ = false;
  WaitGroup wg_;
};

}  // namespace qv::agent::jobmng
