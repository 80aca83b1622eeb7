// Waiting for something another thread or process does. The limit is only a
// safety net for a test that would otherwise hang: a passing test never comes
// near it, so it is sized for a loaded machine, not for speed.
#pragma once

#include <chrono>
#include <thread>

namespace qv::testkit {

inline constexpr std::chrono::milliseconds kEventuallyLimit{10000};

// True as soon as done() is; false when it still is not after `limit`.
template <class F>
bool Eventually(F&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace qv::testkit
