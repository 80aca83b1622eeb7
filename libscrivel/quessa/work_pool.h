// Worker threads that share one kernel's loop with the thread running the
// network, so that one picture can use more than one processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "qv/mutex.h"

namespace QUESSA::detail {

class WorkPool {
 public:
  // threads - 1 workers, named "quessa-work"; none for threads <= 1.
  explicit WorkPool(int threads);
  // Stops and joins the workers.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  // Runs fn(part) for every part in [0, parts), on the workers and the
  // calling thread, and returns once all are done; then throws what a part
  // threw (the first), as fn would have on the calling thread. One caller
  // at a time.
  void Run(int parts, const std::function<void(int)>& fn);

 private:
  void Work();
  // Runs parts of the job of generation gen until none is left.
  void Take(uint32_t gen);
  void Finished(int count);

  // The current job: its generation (high 32 bits), its count of parts and
  // the next part to take (16 bits each), changed together so that a part is
  // never taken from a job other than the one its taker saw. fn_ is written
  // before a generation is published and stays until all its parts finished.
  std::atomic<uint64_t> state_{0};
  const std::function<void(int)>* fn_ = nullptr;
  int parts_ = 0;  // the caller's copy of the count
  std::atomic<int> finished_{0};

  qv::Mutex mu_;
  qv::CondVar wake_;  // a job was published, or stop
  qv::CondVar done_;  // the job's last part finished
  bool stop_ QV_GUARDED_BY(mu_) = false;
  int sleepers_ QV_GUARDED_BY(mu_) = 0;    // workers waiting on wake_
  bool waiting_ QV_GUARDED_BY(mu_) = false;  // the caller waits on done_
  std::exception_ptr failed_ QV_GUARDED_BY(mu_);  // what a part of the job threw
  std::vector<std::thread> workers_;
};

}  // namespace QUESSA::detail
