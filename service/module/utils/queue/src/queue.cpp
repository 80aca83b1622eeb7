/*
 * Supplies the ring's empty error and the statistics, each in one pass with 0 for an empty series.
 */
#include "qv/utils/queue.h"

namespace qv::queue {

Error ErrQueueEmpty() { return Error("queue empty"); }

double Max(std::span<const double> values) {
  if (values.empty()) return 0;
  // Starting from the first value instead of 0 keeps negative series right: -1, -5, -3 gives -1.
  double out = values.front();
  for (double v : values)
    if (v > out) out = v;
  return out;
}

double Min(std::span<const double> values) {
  if (values.empty()) return 0;
  double out = values.front();
  for (double v : values)
    if (v < out) out = v;
  return out;
}

double Avg(std::span<const double> values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace qv::queue
