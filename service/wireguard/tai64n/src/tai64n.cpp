/*
 * Packs a wall-clock time into 12 big-endian bytes, so that comparing bytes compares times.
 */
#include "qv/wireguard/tai64n.h"

#include <algorithm>

namespace qv::tai64n {

Timestamp FromTime(Clock::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {  // floor division for times before 1970
    // Half a second before 1970 divides to 0 s and -500000000 ns, and becomes -1 s and 500000000
    // ns.
    nanos += 1'000'000'000;
    --secs;
  }
  uint64_t label = kBase + static_cast<uint64_t>(secs);
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  auto n = static_cast<uint32_t>(nanos);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return out;
}

Timestamp Now(const Clock& clock) { return FromTime(clock.Now()); }

bool After(const Timestamp& a, const Timestamp& b) {
  // The arguments are swapped to ask whether b sorts before a; equal timestamps give false.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace qv::tai64n
