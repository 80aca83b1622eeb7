// A token bucket: `rate` tokens a second up to `burst` held at once. Wait
// takes n tokens, sleeping on the given clock until they are there or the
// context is cancelled (the tokens are then given back).
#pragma once

#include <cstdint>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/mutex.h"

namespace qv::appmng {

class TokenBucket {
 public:
  // The bucket starts full.
  TokenBucket(Clock& clock, double rate, int64_t burst);

  int64_t burst() const { return burst_; }
  // Fails at once for n above the burst, and with "context canceled" when
  // ctx ends the wait.
  Error Wait(const Context& ctx, int64_t n);

 private:
  void RefillLocked(Clock::MonoTime now) QV_REQUIRES(mu_);

  Clock& clock_;
  const double rate_;
  const int64_t burst_;
  Mutex mu_;  // guards tokens_ and last_; a leaf lock, never held while sleeping
  double tokens_ QV_GUARDED_BY(mu_);
  Clock::MonoTime last_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::appmng
