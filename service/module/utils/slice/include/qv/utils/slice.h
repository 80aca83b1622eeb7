// Largest, smallest and mean value of a series; 0 for an empty one.
#pragma once

#include <span>

namespace qv::slice {

double Max(std::span<const double> values);
double Min(std::span<const double> values);
double Avg(std::span<const double> values);

}  // namespace qv::slice
