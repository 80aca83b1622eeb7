// TAI64N timestamps as carried (sealed) in handshake initiations: an 8-byte
// big-endian TAI64 label and a 4-byte big-endian nanosecond count.
#pragma once

#include <array>
#include <cstdint>

#include "qv/clock.h"

namespace qv::tai64n {

using Timestamp = std::array<uint8_t, 12>;

// The label of Unix time 0: 2^62 + 10.
inline constexpr uint64_t kBase = 0x400000000000000AULL;

// Timestamp of a wall-clock time point.
Timestamp FromTime(Clock::WallTime t);
// Timestamp of the clock's current time.
Timestamp Now(const Clock& clock = RealClock());
// True when a is later than b (the 12 bytes compared as unsigned bytes).
bool After(const Timestamp& a, const Timestamp& b);

}  // namespace qv::tai64n
