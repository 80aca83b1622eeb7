#include "qv/agent/jobmng/job.h"

#include "qv/defer.h"

namespace qv::agent::jobmng {

Duration BaseCronJob::GetInterval() const {
  std::lock_guard lock(mu_);
  return interval_;
}
TimePoint BaseCronJob::GetNextScheduledTime() const {
  std::lock_guard lock(mu_);
  return next_;
}
void BaseCronJob::SetInterval(Duration d) {
  std::lock_guard lock(mu_);
  interval_ = d;
}
void BaseCronJob::SetNextScheduledTime(TimePoint t) {
  std::lock_guard lock(mu_);
  next_ = t;
}

bool BaseDaemonJob::CASToRunningTrue() {
  uint32_t expected = 0;
  return running_.compare_exchange_strong(expected, 1);
}
bool BaseDaemonJob::CASToRunningFalse() {
  uint32_t expected = 1;
  return running_.compare_exchange_strong(expected, 0);
}

void StandardDaemonJob::Start(const Context& ctx) {
  Context job_ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    if (!CASToRunningTrue()) return;
    job_ctx = ctx.Child();
    job_ctx_ = job_ctx;
    has_ctx_ = true;
    wg_.Add();
  }
  Defer done([this] {
    (void)CASToRunningFalse();  // false only when already cleared
    wg_.Done();
  });
  Run(job_ctx);
}

void StandardDaemonJob::Wait() {
  Context ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    if (!IsRunning() || !has_ctx_) return;
    ctx = job_ctx_;
  }
  ctx.Wait();
  wg_.Wait();
}

void StandardDaemonJob::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!IsRunning() || !has_ctx_) return;
    job_ctx_.Cancel();
  }
  Wait();
  wg_.Wait();
  std::lock_guard lock(mu_);
  has_ctx_ = false;
}

}  // namespace qv::agent::jobmng
