// Lets the owner of scheduled jobs wait for their runs. The runner starts
// every run on a thread of its own, and CancelJob leaves a run already
// started alone, so without a gate a run can outlast the object whose
// method it calls (or, on the shared runner, the test or program that
// scheduled it).
#pragma once

#include <cstdint>
#include <memory>

#include "qv/cron/cron.h"
#include "qv/mutex.h"

namespace qv::cron {

class RunGate {
 public:
  // f wrapped: it runs only while the gate has not been closed since the
  // wrapping. The wrapper may outlive the gate.
  JobFunc Wrap(JobFunc f) const;
  // No run wrapped before now starts any more; waits for those in progress.
  // Runs wrapped afterwards run again (an owner that starts once more).
  // Called from a wrapped run (the run drops the owner's last reference),
  // it waits for the other runs only.
  void Close();

 private:
  struct State {
    Mutex mu;  // guards generation and running; a leaf lock
    CondVar idle;
    uint64_t generation QV_GUARDED_BY(mu) = 0;
    int running QV_GUARDED_BY(mu) = 0;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv::cron
