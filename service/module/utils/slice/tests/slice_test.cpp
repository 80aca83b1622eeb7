/*
 * Checks the three statistics on one table: empty, single, unsorted, all-negative and fractional
 * series, compared within 4 ULPs because a sum like 0.1 + 0.2 rounds.
 */
#include "qv/utils/slice.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::slice {
namespace {

TEST(SliceTest, StatisticsTable) {
  struct Case {
    std::vector<double> in;
    double max, min, avg;
  };
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{2.5}, 2.5, 2.5, 2.5},
      {{3, 1, 2}, 3, 1, 2},
      {{-1, -5, -3}, -1, -5, -3},
      {{0.1, 0.2, 0.3, 0.4}, 0.4, 0.1, 0.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Max(c.in), c.max);
    EXPECT_DOUBLE_EQ(Min(c.in), c.min);
    EXPECT_DOUBLE_EQ(Avg(c.in), c.avg);
  }
}

}  // namespace
}  // namespace qv::slice
