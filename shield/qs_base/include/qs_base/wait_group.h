// Counts running tasks; another thread waits until the count is zero.
// Whoever calls Add(1) for a task calls Done() exactly once when it
// ends, on every way out (ScopedWork does it).
#pragma once

#include <chrono>

#include "qv/wait_group.h"

namespace qs_base {

using WaitGroup = qv::WaitGroup;

// Add(1) now, Done() when it goes out of scope.
class ScopedWork {
 public:
  explicit ScopedWork(WaitGroup* wg) : wg_(wg) {
    if (wg_) wg_->Add(1);
  }
  ~ScopedWork() {
    if (wg_) wg_->Done();
  }
  ScopedWork(const ScopedWork&) = delete;
  ScopedWork& operator=(const ScopedWork&) = delete;

 private:
  WaitGroup* wg_;
};

}  // namespace qs_base
