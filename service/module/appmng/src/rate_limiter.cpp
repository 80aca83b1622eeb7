#include "qv/appmng/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace qv::appmng {

TokenBucket::TokenBucket(Clock& clock, double rate, int64_t burst)
    : clock_(clock), rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), last_(clock.Mono()) {}

void TokenBucket::RefillLocked(Clock::MonoTime now) {
  if (now <= last_) return;
  double add = std::chrono::duration<double>(now - last_).count() * rate_;
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + add);
  last_ = now;
}

Error TokenBucket::Wait(const Context& ctx, int64_t n) {
  if (n > burst_) return Error("rate: Wait(n=" + std::to_string(n) + ") exceeds limiter's burst " + std::to_string(burst_));
  if (n <= 0) return Error();
  if (ctx.Cancelled()) return Error("context canceled");
  Clock::MonoTime ready;
  {
    MutexLock lock(mu_);
    Clock::MonoTime now = clock_.Mono();
    RefillLocked(now);
    // The tokens are taken now (the bucket may go below zero); whoever comes
    // next waits behind this reservation.
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return Error();
    auto wait = std::chrono::duration<double>(-tokens_ / rate_);
    ready = now + std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  }
  if (clock_.SleepUntil(ready, ctx)) {
    MutexLock lock(mu_);
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
    return Error("context canceled");
  }
  return Error();
}

}  // namespace qv::appmng
