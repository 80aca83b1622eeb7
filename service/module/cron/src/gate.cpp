/*
 * Each wrapped call compares the generation it was wrapped under with the gate's current one and
 * counts itself as running; Close bumps the generation, then waits for that count to drain.
 */
#include "qv/cron/gate.h"

namespace qv::cron {
namespace {

// The gate whose run this thread is in, if any.
thread_local const void* t_running_in = nullptr;

}  // namespace

JobFunc RunGate::Wrap(JobFunc f) const {
  uint64_t generation;
  {
    MutexLock lock(state_->mu);
    generation = state_->generation;
  }
  return [state = state_, generation, f = std::move(f)] {
    {
      MutexLock lock(state->mu);
      if (state->generation != generation) return;
      state->running++;
    }
    const void* outer = t_running_in;
    t_running_in = state.get();
    if (f) f();
    t_running_in = outer;
    MutexLock lock(state->mu);
    --state->running;
    state->idle.notify_all();
  };
}

void RunGate::Close() {
  // This thread's own run cannot end before Close returns, so waiting for zero would deadlock.
  const int own = t_running_in == state_.get() ? 1 : 0;
  MutexLock lock(state_->mu);
  state_->generation++;
  while (state_->running > own) state_->idle.wait(state_->mu);
}

}  // namespace qv::cron
