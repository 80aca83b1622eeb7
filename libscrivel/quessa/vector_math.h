// Row-wise math with 16-lane vectors, for kernels whose plain loops spend
// their time in one scalar call per value.
#pragma once

#include <cstdint>

namespace QUESSA::detail {

// Softmax of each of `rows` rows of n contiguous values of x into y, with
// AVX-512: the maximum subtracted, exp in vectors (within 3 ulp of the exact value),
// each value divided by its row's sum.
void SoftmaxRowsAvx512(const float* x, float* y, int64_t rows, int64_t n);

// dst[j] = src[2 * j] for j < count, with AVX-512 (reads src[0, 2 * count - 1] only).
void EvenLanesAvx512(const float* src, int64_t count, float* dst);

}  // namespace QUESSA::detail
