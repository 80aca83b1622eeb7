#include "qv/task_group.h"

#include <utility>

namespace qv {

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.Join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{Thread(std::move(name), [fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::Close() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.Join();
}

}  // namespace qv
