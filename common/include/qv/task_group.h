// Named background tasks that an owner joins when it closes. Go starts a
// task on a thread of its own (finished ones are joined then, so the list
// stays short); Close refuses new tasks and joins the running ones.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/thread.h"

namespace qv {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Close(); }

  // Runs fn on a thread named `name`; does nothing once Close has begun.
  void Go(std::string name, std::function<void()> fn);
  // Refuses new tasks, then waits for the running ones (never under mu_).
  void Close();

 private:
  struct Task {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_ and closing_; a leaf lock
  std::vector<Task> tasks_;
  bool closing_ = false;
};

}  // namespace qv
