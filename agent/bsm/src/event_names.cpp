/*
 * Turns event numbers into names by a binary search over runs of consecutive numbers.
 */
#include <algorithm>
#include <string>

#include "qv/bsm/types.h"

namespace qv::bsm {
namespace {

// Covers first to last, both included.
struct EventRun {
  int first;
  int last;
  int offset;  // index of the run's first name in kEventNames
};

#include "event_names.inc"

static_assert(sizeof(kEventNames) / sizeof(kEventNames[0]) == kEventNameCount);

}  // namespace

std::optional<std::string_view> EventTypeName(EventType e) {
  const int n = e;
  // Finds the first run starting beyond n, so only the run before it can hold n. This needs runs
  // sorted by first.
  auto it = std::upper_bound(std::begin(kEventRuns), std::end(kEventRuns), n,
                             [](int v, const EventRun& r) { return v < r.first; });
  if (it == std::begin(kEventRuns)) return std::nullopt;
  --it;
  if (n > it->last) return std::nullopt;
  // In a run with first 10 and offset 4, number 12 gives index 6.
  return kEventNames[it->offset + (n - it->first)];
}

std::string EventTypeString(EventType e) {
  auto name = EventTypeName(e);
  std::string out(name ? *name : std::string_view("Unknown"));
  out += '(';
  out += std::to_string(static_cast<unsigned>(e));
  out += ')';
  return out;
}

int EventNameCount() { return kEventNameCount; }

}  // namespace qv::bsm
