#include "qv/timers.h"

#include <optional>

namespace qv {

CancellableTimers::CancellableTimers(Clock& clock)
    : clock_(clock), wake_(Context::Background()), thread_("timers", [this] { Run(); }) {}

CancellableTimers::~CancellableTimers() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    wake_.Cancel();
  }
  thread_.Join();
}

CancellableTimers::Channel CancellableTimers::TimeAfterAllowCancel(std::chrono::nanoseconds d) {
  auto ch = std::make_shared<BoundedQueue<Clock::WallTime>>(1);
  MutexLock lock(mu_);
  timers_.emplace(ch, Timer{clock_.Mono() + d});
  wake_.Cancel();  // the new timer may be due before the one the loop waits for
  return ch;
}

void CancellableTimers::TimeAfterCancel(const Channel& ch) {
  MutexLock lock(mu_);
  if (timers_.erase(ch) == 0) return;
  // Delivery happens under mu_, so nothing can arrive after this.
  (void)ch->TryTake();
}

size_t CancellableTimers::Remembered() const {
  MutexLock lock(mu_);
  return timers_.size();
}

void CancellableTimers::Run() {
  for (;;) {
    Context wake = Context::Background();
    std::optional<Clock::MonoTime> next;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      wake_ = wake;
      Clock::MonoTime now = clock_.Mono();
      for (auto& [ch, timer] : timers_) {
        if (timer.delivered) continue;
        if (timer.due <= now) {
          timer.delivered = true;
          (void)ch->Offer(clock_.Now());  // a fresh channel of one always has room
        } else if (!next || timer.due < *next) {
          next = timer.due;
        }
      }
    }
    if (next) {
      (void)clock_.SleepUntil(*next, wake);  // woken early to look again, or by the time
    } else {
      wake.Wait();
    }
  }
}

}  // namespace qv
