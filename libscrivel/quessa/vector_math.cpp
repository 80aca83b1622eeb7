#include "vector_math.h"

#include <immintrin.h>

#include <cmath>

#include "vector_steps.h"

namespace QUESSA::detail {
namespace {

// e^x: x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts, so that r
// keeps its low bits), e^r by its Taylor series to r^6 / 720 (the next term
// is below 1.3e-7 of it), times 2^n. Inputs below -104 give 0 as expf does
// (2^-150 rounds to zero); NaN stays NaN.
[[gnu::always_inline]] QUESSA_AVX512 inline __m512 Exp512(__m512 x) {
  const __m512 lo = _mm512_set1_ps(-104.f), hi = _mm512_set1_ps(88.7f);
  x = Min512(hi, Max512(lo, x));
  const __mmask16 all = static_cast<__mmask16>(0xffff);  // the maskz forms: see Max512
  const __m512 n = _mm512_maskz_roundscale_ps(all, _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                              _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187e-06f), r);
  __m512 p = _mm512_set1_ps(1.f / 720.f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.f / 120.f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.f / 24.f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.f / 6.f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.f));
  return _mm512_maskz_scalef_ps(all, p, n);
}

// The largest and the sum of the 16 lanes (through memory: GCC 12 warns on
// the reduction intrinsics' undefined operands).
QUESSA_AVX512 inline float Largest(__m512 v) {
  alignas(64) float lane[16];
  _mm512_store_ps(lane, v);
  float m = lane[0];
  for (int k = 1; k < 16; ++k) m = lane[k] > m ? lane[k] : m;
  return m;
}
QUESSA_AVX512 inline float Sum(__m512 v) {
  alignas(64) float lane[16];
  _mm512_store_ps(lane, v);
  float s = 0.f;
  for (float x : lane) s += x;
  return s;
}

// The first `left` lanes (none for left <= 0).
inline __mmask16 Tail(int64_t left) {
  return static_cast<__mmask16>(left >= 16 ? 0xffffu : left <= 0 ? 0u : (1u << left) - 1u);
}

QUESSA_AVX512 void Row(const float* x, float* y, int64_t n) {
  __m512 mx = _mm512_set1_ps(-INFINITY);
  for (int64_t k = 0; k < n; k += 16) {
    mx = _mm512_mask_max_ps(mx, Tail(n - k), mx, _mm512_maskz_loadu_ps(Tail(n - k), x + k));
  }
  const __m512 top = _mm512_set1_ps(Largest(mx));
  __m512 sum = _mm512_setzero_ps();
  for (int64_t k = 0; k < n; k += 16) {
    const __mmask16 m = Tail(n - k);
    const __m512 e = _mm512_maskz_mov_ps(m, Exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + k), top)));
    _mm512_mask_storeu_ps(y + k, m, e);
    sum = _mm512_add_ps(sum, e);
  }
  const __m512 total = _mm512_set1_ps(Sum(sum));
  for (int64_t k = 0; k < n; k += 16) {
    const __mmask16 m = Tail(n - k);
    _mm512_mask_storeu_ps(y + k, m, _mm512_div_ps(_mm512_maskz_loadu_ps(m, y + k), total));
  }
}

}  // namespace

QUESSA_AVX512 void EvenLanesAvx512(const float* src, int64_t count, float* dst) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  int64_t j = 0;
  for (; j + 16 <= count; j += 16) {
    // The last vector's final odd lane may lie one past what is needed.
    const __mmask16 hi = Tail(2 * count - 1 - (2 * j + 16));
    const __m512 v = _mm512_permutex2var_ps(_mm512_loadu_ps(src + 2 * j), even,
                                            _mm512_maskz_loadu_ps(hi, src + 2 * j + 16));
    _mm512_storeu_ps(dst + j, v);
  }
  if (j < count) {
    const int64_t left = 2 * (count - j) - 1;  // values to read
    const __m512 lo = _mm512_maskz_loadu_ps(Tail(left), src + 2 * j);
    const __m512 hi = _mm512_maskz_loadu_ps(Tail(left > 16 ? left - 16 : 0), src + 2 * j + 16);
    _mm512_mask_storeu_ps(dst + j, Tail(count - j), _mm512_permutex2var_ps(lo, even, hi));
  }
}

void SoftmaxRowsAvx512(const float* x, float* y, int64_t rows, int64_t n) {
  for (int64_t r = 0; r < rows; ++r) Row(x + r * n, y + r * n, n);
}

}  // namespace QUESSA::detail
