/*
 * Keeps the identifiers in use as a set: taking one searches upward from a random start until an
 * insert succeeds, giving one back erases it.
 */
#include <sys/random.h>

#include <cerrno>

#include "qv/utils/tracelib.h"

namespace qv::tracelib {

namespace {

constexpr uint32_t kIdentifiers = 65535;  // 0 to 65534

}  // namespace

Result<uint16_t> IdentifierPool::Take() {
  uint32_t start = 0;
  if (::getrandom(&start, sizeof start, 0) != sizeof start) return ErrnoError("trace identifier: getrandom", errno);
  MutexLock lock(mu_);
  for (uint32_t i = 0; i < kIdentifiers; i++) {
    auto id = static_cast<uint16_t>((start + i) % kIdentifiers);
    // insert tells whether the id was free, so test and claim are one step.
    if (used_.insert(id).second) return id;
  }
  return Error("trace identifier: every identifier is in use");
}

void IdentifierPool::Give(uint16_t id) {
  MutexLock lock(mu_);
  used_.erase(id);
}

IdentifierPool& SharedIdentifiers() {
  static IdentifierPool pool;
  return pool;
}

}  // namespace qv::tracelib
