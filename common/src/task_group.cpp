#include "qv/task_group.h"

#include <exception>
#include <utility>

namespace qv {

const Error& ErrUncaughtException() {
  static const Error e("uncaught exception");
  return e;
}

namespace {

// Runs fn; an escaping exception becomes the Error it is reported as.
Error Contained(const std::function<Error()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return ErrUncaughtException().Wrap(e.what());
  } catch (...) {
    return ErrUncaughtException();
  }
}

}  // namespace

bool TaskGroup::Go(std::string name, std::function<void()> fn) {
  return GoFallible(std::move(name), [fn = std::move(fn)] {
    fn();
    return Error();
  });
}

bool TaskGroup::GoFallible(std::string name, std::function<Error()> fn) {
  Error failed;
  {
    MutexLock lock(mu_);
    if (closing_) return false;
    JoinFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = Thread::Start(name, [this, name, fn = std::move(fn), done] {
      Run(name, fn);
      MutexLock lock(mu_);
      if (--running_ == 0) idle_.notify_all();
      done->store(true);  // the last touch of the group: JoinFinished may join now
    });
    if (thread.ok()) {
      ++running_;
      tasks_.push_back(Task{std::move(*thread), done});
      return true;
    }
    failed = thread.error();
  }
  Report(name, failed);
  return false;
}

void TaskGroup::Run(const std::string& name, const std::function<Error()>& fn) {
  Error err = Contained(fn);
  if (!err.ok()) Report(name, err);
}

void TaskGroup::Report(const std::string& name, const Error& why) const {
  if (!on_failure_) return;
  // A handler that fails itself must not take the thread down either.
  (void)Contained([&] {
    on_failure_(name, why);
    return Error();
  });
}

void TaskGroup::JoinFinished() {
  // A finished task's thread no longer needs mu_, so joining here is safe.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.Join();
    return true;
  });
}

bool TaskGroup::Stopping() const {
  MutexLock lock(mu_);
  return closing_;
}

void TaskGroup::Wait() {
  MutexLock lock(mu_);
  while (running_ > 0) idle_.wait(mu_);
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (running_ > 0) {
    if (idle_.wait_until(mu_, until) == std::cv_status::timeout) return running_ == 0;
  }
  return true;
}

void TaskGroup::Close() {
  std::vector<Task> tasks;
  {
    MutexLock lock(mu_);
    closing_ = true;
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.Join();
}

}  // namespace qv
