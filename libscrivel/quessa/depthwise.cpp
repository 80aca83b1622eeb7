// Depthwise convolutions with 16-lane vectors, an output row at a time.
// Taps whose input row lies in the padding are left out for the whole row;
// along the row, blocks of outputs whose every tap is inside the input are
// summed with plain loads (stride 2: two loads and their even lanes), and
// only the vectors at the borders mask the lanes that fall into the padding.
// The fused steps run on the sums in registers, before the store. Built
// without floating-point contraction, like the products.
#include <algorithm>
#include <cstdint>

#include "conv_shape.h"
#include "vector_steps.h"

namespace QUESSA::detail {
namespace {

// One output row of one channel.
struct Row {
  const float* plane;
  const float* k;
  float bias;
  int64_t iy0;       // the input row of tap row 0
  int64_t ky0, ky1;  // the tap rows whose input row is inside
};

QUESSA_AVX512 [[gnu::always_inline]] inline __m512 Finish(__m512 acc, const Epilogue& steps) {
  for (const EpilogueStep& s : steps) acc = Step512(s, acc);
  return acc;
}

// Where at floats after p lies; only read through masked loads, which never
// touch the lanes they leave out.
inline const float* Offset(const float* p, int64_t at) {
  return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(at * 4));
}

// The stride-2 input of 16 outputs: the even lanes of 32 values.
QUESSA_AVX512 [[gnu::always_inline]] inline __m512 Evens(__m512 lo, __m512 hi) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  return _mm512_permutex2var_ps(lo, even, hi);
}

// V vectors of outputs from column ox, every tap inside the input row
// (S is the stride, 1 or 2).
template <int S, int V>
QUESSA_AVX512 [[gnu::always_inline]] inline void Inside(const Conv2d& p, const Row& r, int64_t ox,
                                                         const Epilogue& steps, float* dst) {
  __m512 acc[V];
  for (int v = 0; v < V; ++v) acc[v] = _mm512_set1_ps(r.bias);
  for (int64_t ky = r.ky0; ky < r.ky1; ++ky) {
    const float* src = r.plane + (r.iy0 + ky * p.dh) * p.w + ox * S - p.pl;
    const float* taps = r.k + ky * p.kw;
    for (int64_t kx = 0; kx < p.kw; ++kx) {
      const __m512 kv = _mm512_set1_ps(taps[kx]);
      const float* at = src + kx * p.dw;
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) {
        __m512 in;
        if constexpr (S == 1) {
          in = _mm512_loadu_ps(at + 16 * v);
        } else {
          in = Evens(_mm512_loadu_ps(at + 32 * v), _mm512_loadu_ps(at + 32 * v + 16));
        }
        acc[v] = _mm512_fmadd_ps(kv, in, acc[v]);
      }
    }
  }
  for (int v = 0; v < V; ++v) _mm512_storeu_ps(dst + ox + 16 * v, Finish(acc[v], steps));
}

// Whether Inside<S, V> may run at ox: every value it loads is in the row.
template <int S>
inline bool AllInside(const Conv2d& p, int64_t ox, int v) {
  const int64_t first = ox * S - p.pl, last = first + (p.kw - 1) * p.dw + 16 * S * v - 1;
  return first >= 0 && last <= p.w - 1;
}

// The lanes of idx that lie in [0, width).
QUESSA_AVX512 [[gnu::always_inline]] inline __mmask16 InRow(__m512i idx, __m512i width) {
  return static_cast<__mmask16>(_mm512_cmpge_epi32_mask(idx, _mm512_setzero_si512()) &
                                _mm512_cmplt_epi32_mask(idx, width));
}

// Up to 16 outputs from column ox near a border: lanes whose tap falls into
// the padding read zero (S 0: any stride, through a gather).
template <int S>
QUESSA_AVX512 void Border(const Conv2d& p, const Row& r, int64_t ox, const Epilogue& steps, float* dst) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i width = _mm512_set1_epi32(static_cast<int>(p.w));
  const int64_t count = std::min<int64_t>(16, p.ow - ox);
  const __mmask16 live = static_cast<__mmask16>(count >= 16 ? 0xffffu : (1u << count) - 1u);
  const __m512i columns =
      _mm512_mullo_epi32(_mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(ox)), lane), _mm512_set1_epi32(static_cast<int>(p.sw)));
  __m512 acc = _mm512_set1_ps(r.bias);
  for (int64_t ky = r.ky0; ky < r.ky1; ++ky) {
    const float* src = r.plane + (r.iy0 + ky * p.dh) * p.w;
    for (int64_t kx = 0; kx < p.kw; ++kx) {
      const int64_t off = kx * p.dw - p.pl;
      __m512 in;
      if constexpr (S == 1) {
        const __m512i idx = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(ox + off)), lane);
        in = _mm512_maskz_loadu_ps(live & InRow(idx, width), Offset(src, ox + off));
      } else if constexpr (S == 2) {
        const int64_t at = 2 * ox + off;
        const __m512i lo = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(at)), lane);
        const __m512i hi = _mm512_add_epi32(lo, _mm512_set1_epi32(16));
        in = Evens(_mm512_maskz_loadu_ps(InRow(lo, width), Offset(src, at)),
                   _mm512_maskz_loadu_ps(InRow(hi, width), Offset(src, at + 16)));
      } else {
        const __m512i idx = _mm512_add_epi32(columns, _mm512_set1_epi32(static_cast<int>(off)));
        in = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live & InRow(idx, width), idx, src, 4);
      }
      acc = _mm512_fmadd_ps(_mm512_set1_ps(r.k[ky * p.kw + kx]), in, acc);
    }
  }
  _mm512_mask_storeu_ps(dst + ox, live, Finish(acc, steps));
}

template <int S>
QUESSA_AVX512 void Plane(const Conv2d& p, const float* plane, const float* k, float bias, const Epilogue& steps,
                         float* out) {
  for (int64_t oy = 0; oy < p.oh; ++oy) {
    Row r{plane, k, bias, oy * p.sh - p.pt, 0, p.kh};
    while (r.ky0 < r.ky1 && r.iy0 + r.ky0 * p.dh < 0) ++r.ky0;
    while (r.ky1 > r.ky0 && r.iy0 + (r.ky1 - 1) * p.dh >= p.h) --r.ky1;
    float* dst = out + oy * p.ow;
    for (int64_t ox = 0; ox < p.ow;) {
      if constexpr (S == 1 || S == 2) {
        if (ox + 64 <= p.ow && AllInside<S>(p, ox, 4)) {
          Inside<S, 4>(p, r, ox, steps, dst);
          ox += 64;
          continue;
        }
        if (ox + 16 <= p.ow && AllInside<S>(p, ox, 1)) {
          Inside<S, 1>(p, r, ox, steps, dst);
          ox += 16;
          continue;
        }
      }
      Border<S>(p, r, ox, steps, dst);
      ox += 16;
    }
  }
}

}  // namespace

void DepthwiseAvx512(const float* x, const float* w, const float* bias, const Conv2d& p, const Epilogue& steps,
                     int64_t c0, int64_t c1, float* y) {
  for (int64_t c = c0; c < c1; ++c) {
    const float* plane = x + c * p.h * p.w;
    const float* k = w + c * p.kh * p.kw;
    float* out = y + c * p.oh * p.ow;
    const float b = bias ? bias[c] : 0.f;
    if (p.sw == 1) {
      Plane<1>(p, plane, k, b, steps, out);
    } else if (p.sw == 2) {
      Plane<2>(p, plane, k, b, steps, out);
    } else {
      Plane<0>(p, plane, k, b, steps, out);
    }
  }
}

}  // namespace QUESSA::detail
