// Named background tasks that an owner joins when it closes. Go starts a
// task on a thread of its own (finished ones are joined then, so the list
// stays short); Close refuses new tasks and joins the running ones.
//
// A task's failure stays inside the group: an exception that escapes the
// task, or the non-ok Error a GoFallible task returns, is handed to the
// group's failure handler on the task's own thread, and the group and its
// other tasks go on. A task that could not be started is reported the same
// way (on the caller's thread). Without a handler failures are dropped.
//
// Locking: mu_ guards the task list, the running count and closing_; it is a
// leaf lock, never held while a task or the failure handler runs, nor while
// Close joins.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/thread.h"

namespace qv {

// The cause of a failure reported for an escaped exception: the Error is
// this sentinel wrapped with the exception's message (the sentinel itself
// when the exception carried none).
const Error& ErrUncaughtException();  // "uncaught exception"

class TaskGroup {
 public:
  // Called with the task's name and why it failed.
  using FailureHandler = std::function<void(const std::string& name, const Error& why)>;

  TaskGroup() = default;
  explicit TaskGroup(FailureHandler on_failure) : on_failure_(std::move(on_failure)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Close(); }

  // Runs fn on a thread named `name`. False when nothing was started: Close
  // has begun, or the system would not start a thread (reported).
  bool Go(std::string name, std::function<void()> fn);
  // Same for a task that says whether it failed: a non-ok result is reported.
  bool GoFallible(std::string name, std::function<Error()> fn);

  // True once Close has begun: the group takes no new task.
  bool Stopping() const;
  // Waits until no task of the group runs, without refusing new ones (a
  // task started meanwhile is waited for too).
  void Wait();
  // Same, giving up after timeout; true when no task runs.
  bool WaitFor(std::chrono::nanoseconds timeout);
  // Refuses new tasks, then waits for the running ones (never under mu_).
  void Close();

 private:
  struct Task {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Run(const std::string& name, const std::function<Error()>& fn);
  void Report(const std::string& name, const Error& why) const;
  void JoinFinished() QV_REQUIRES(mu_);

  const FailureHandler on_failure_;
  mutable Mutex mu_;
  CondVar idle_;  // signalled when running_ drops to zero
  std::vector<Task> tasks_ QV_GUARDED_BY(mu_);
  int running_ QV_GUARDED_BY(mu_) = 0;
  bool closing_ QV_GUARDED_BY(mu_) = false;
};

}  // namespace qv
