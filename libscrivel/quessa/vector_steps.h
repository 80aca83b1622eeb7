// The fused steps of a convolution on one vector of 16 or 8 lanes, for the
// kernels built for those widths: each step as its own node computes it.
// Include only in files built with -ffp-contract=off, so that nothing fuses
// that the nodes did not.
#pragma once

#include <immintrin.h>

#include "fuse.h"

#define QUESSA_AVX512 __attribute__((target("avx512f,avx512vl,fma")))
#define QUESSA_AVX2 __attribute__((target("avx2,fma")))

namespace QUESSA::detail {

// max and min through their zero-masked forms: GCC 12 warns on the plain
// ones' undefined pass-through operand.
[[gnu::always_inline]] QUESSA_AVX512 inline __m512 Max512(__m512 x, __m512 y) {
  return _mm512_maskz_max_ps(static_cast<__mmask16>(0xffff), x, y);
}
[[gnu::always_inline]] QUESSA_AVX512 inline __m512 Min512(__m512 x, __m512 y) {
  return _mm512_maskz_min_ps(static_cast<__mmask16>(0xffff), x, y);
}

// The steps on one vector (per-channel ones resolved for its channel), each
// as its own node computes it: v * y, y + v,
// y * min(max(y + 3, 0), 6) / 6 and y > 0 ? y : 0 (the operand order of
// max and min keeps std::max's and std::min's answers for NaN and zeros).
[[gnu::always_inline]] QUESSA_AVX512 inline __m512 Step512(const EpilogueStep& s, __m512 y) {
  switch (s.kind) {
    case EpilogueStep::kMul:
      return _mm512_mul_ps(_mm512_set1_ps(s.value), y);
    case EpilogueStep::kAdd:
      return _mm512_add_ps(y, _mm512_set1_ps(s.value));
    case EpilogueStep::kHardSwish: {
      const __m512 six = _mm512_set1_ps(6.f);
      __m512 t = Max512(_mm512_setzero_ps(), _mm512_add_ps(y, _mm512_set1_ps(3.f)));
      t = Min512(six, t);
      return _mm512_div_ps(_mm512_mul_ps(y, t), six);
    }
    case EpilogueStep::kRelu:
      return Max512(_mm512_setzero_ps(), y);
    case EpilogueStep::kChannelMul:
    case EpilogueStep::kChannelAdd:
      break;  // resolved for the channel first (ForChannel)
  }
  return y;
}

[[gnu::always_inline]] QUESSA_AVX2 inline __m256 Step256(const EpilogueStep& s, __m256 y) {
  switch (s.kind) {
    case EpilogueStep::kMul:
      return _mm256_mul_ps(_mm256_set1_ps(s.value), y);
    case EpilogueStep::kAdd:
      return _mm256_add_ps(y, _mm256_set1_ps(s.value));
    case EpilogueStep::kHardSwish: {
      const __m256 six = _mm256_set1_ps(6.f);
      __m256 t = _mm256_max_ps(_mm256_setzero_ps(), _mm256_add_ps(y, _mm256_set1_ps(3.f)));
      t = _mm256_min_ps(six, t);
      return _mm256_div_ps(_mm256_mul_ps(y, t), six);
    }
    case EpilogueStep::kRelu:
      return _mm256_max_ps(_mm256_setzero_ps(), y);
    case EpilogueStep::kChannelMul:
    case EpilogueStep::kChannelAdd:
      break;  // resolved for the channel first (ForChannel)
  }
  return y;
}

// The steps on N vectors, a step at a time.
template <int N>
[[gnu::always_inline]] QUESSA_AVX512 inline void Steps512(const Epilogue& steps, __m512 (&acc)[N]) {
  for (const EpilogueStep& s : steps) {
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) acc[i] = Step512(s, acc[i]);
  }
}

}  // namespace QUESSA::detail
