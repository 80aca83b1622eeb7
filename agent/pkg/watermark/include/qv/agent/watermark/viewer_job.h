// The daemon job that keeps one watermark viewer running with a job's fixed
// options: it starts the viewer, records it in the pid file (killing a viewer
// a crashed agent left behind), restarts it at the next watchdog tick when it
// ends, and kills it when the job stops.
//
// Each job runs once; a new policy or text makes a new job. Tasks: one
// window task per viewer (started by Start, then by the watchdog) and the
// watchdog; all are owned by the job's task group and joined by Wait.
// Locking: wait_mu_ serialises the joins of Wait; the per-viewer kill lock
// lives in the window task. No lock is held while another is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "qv/agent/jobmng/job.h"
#include "qv/agent/watermark/options.h"
#include "qv/clock.h"
#include "qv/context.h"
#include "qv/task_group.h"

namespace qv::agent::watermark {

inline constexpr const char* kJobName = "WATERMARK_VIEW_DAEMONJOB";
inline constexpr int64_t kPriority = 51;
inline constexpr const char* kViewerPath = "/usr/local/quorvane/bin/lumeno.app/Contents/MacOS/lumeno";
inline constexpr const char* kPidFile = "/usr/local/quorvane/lumeno.pid";

const Error& ErrCreateDaemonJob();  // "failed to create watermark daemon job"

struct ViewerJobOptions {
  std::string viewer_path;  // kViewerPath under the system root when empty
  std::string pid_file;     // kPidFile under the system root when empty
  std::chrono::milliseconds watchdog_tick{5000};
  // How long a killed previous viewer (not our child) may take to go before
  // the pid file is written anyway.
  std::chrono::milliseconds previous_exit_wait{3000};
  Clock* clock = nullptr;  // the watchdog's ticks; the real clock when null
};

class LUMENODaemonJob : public jobmng::BaseDaemonJob {
 public:
  LUMENODaemonJob(LUMENOOpts opts, ViewerJobOptions vo);
  void Start(const Context& ctx) override;
  void Stop() override;
  void Wait() override;

  // The viewer last started by this job (0 before the first start).
  pid_t Pid() const { return pid_.load(); }
  const LUMENOOpts& Options() const { return opts_; }

 private:
  void StartWatermarkWindow();
  void WatermarkWindowWatchdog();
  void Watch(const Context& ctx);  // the watchdog's ticks, until ctx ends
  // Starts a window task; false (logged) when none could be started.
  bool GoWindow();
  void KillPrevious();
  void RemovePidFile(pid_t mine);

  const LUMENOOpts opts_;
  const ViewerJobOptions vo_;
  Clock& clock_;
  std::atomic<pid_t> pid_{0};
  // A window task is under way (starting, running or reaping its viewer):
  // the watchdog never starts a second one beside it.
  std::atomic<bool> window_active_{false};
  std::mutex ctx_mu_;  // guards job_ctx_
  Context job_ctx_ = Context::Background().Child();
  TaskGroup tasks_;
  std::mutex wait_mu_;  // serialises Wait's join of the tasks
};

// A job for the options; fails (wrapped by ErrCreateDaemonJob) when there is
// no text or the viewer executable is missing.
Result<std::shared_ptr<LUMENODaemonJob>> NewLUMENODaemonJob(LUMENOOpts opts, ViewerJobOptions vo = {});

}  // namespace qv::agent::watermark
