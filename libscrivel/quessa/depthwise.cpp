// Depthwise convolutions with 16-lane vectors, four output rows at a time.
// Taps whose input row lies in the padding read a row of zeros; along the
// rows, blocks of outputs whose every tap is inside the input are
// summed with plain loads (stride 2: two loads and their even lanes), and
// only the vectors at the borders mask the lanes that fall into the padding.
// The fused steps run on the sums in registers, before the store. Built
// without floating-point contraction, like the products.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "conv_shape.h"
#include "vector_steps.h"

namespace QUESSA::detail {
namespace {

// R output rows of one channel: the input row of every tap row of each
// (rows in the padding point at a row of zeros), and where the outputs go.
template <int R>
struct Rows {
  const float* const* in;  // [r * kh + ky]
  const float* k;
  float bias;
  float* out[R];
};

// Where at floats after p lies; only read through masked loads, which never
// touch the lanes they leave out.
inline const float* Offset(const float* p, int64_t at) {
  return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(at * 4));
}

// The stride-2 input of 16 outputs: the even lanes of 32 values.
[[gnu::always_inline]] QUESSA_AVX512 inline __m512 Evens(__m512 lo, __m512 hi) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  return _mm512_permutex2var_ps(lo, even, hi);
}

// V vectors of outputs from column ox in each of R rows, every tap inside
// the input row (S is the stride, 1 or 2): R * V independent sums.
template <int S, int V, int R>
[[gnu::always_inline]] QUESSA_AVX512 inline void Inside(const Conv2d& p, const Rows<R>& rows, int64_t ox,
                                                         const Epilogue& steps) {
  __m512 acc[R * V];
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < V; ++v) acc[r * V + v] = _mm512_set1_ps(rows.bias);
  }
  for (int64_t ky = 0; ky < p.kh; ++ky) {
    const float* taps = rows.k + ky * p.kw;
    for (int64_t kx = 0; kx < p.kw; ++kx) {
      const __m512 kv = _mm512_set1_ps(taps[kx]);
      const int64_t off = ox * S - p.pl + kx * p.dw;
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const float* at = rows.in[r * p.kh + ky] + off;
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
          __m512 in;
          if constexpr (S == 1) {
            in = _mm512_loadu_ps(at + 16 * v);
          } else {
            in = Evens(_mm512_loadu_ps(at + 32 * v), _mm512_loadu_ps(at + 32 * v + 16));
          }
          acc[r * V + v] = _mm512_fmadd_ps(kv, in, acc[r * V + v]);
        }
      }
    }
  }
  Steps512(steps, acc);
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < V; ++v) _mm512_storeu_ps(rows.out[r] + ox + 16 * v, acc[r * V + v]);
  }
}

// Tap columns [KX, KW) of one input row on the 16 outputs whose inputs
// start in lo and run on into hi: tap kx reads lo and hi shifted by kx
// lanes, in registers.
template <int KX, int KW>
[[gnu::always_inline]] QUESSA_AVX512 inline __m512 Taps(const __m512* kv, __m512 lo, __m512 hi, __m512 acc) {
  if constexpr (KX == KW) {
    return acc;
  } else {
    __m512 in = lo;
    if constexpr (KX > 0) {
      in = _mm512_castsi512_ps(
          _mm512_maskz_alignr_epi32(static_cast<__mmask16>(0xffff), _mm512_castps_si512(hi), _mm512_castps_si512(lo), KX));
    }
    return Taps<KX + 1, KW>(kv, lo, hi, _mm512_fmadd_ps(kv[KX], in, acc));
  }
}

// The lanes l of 16 whose index first + l * step (step >= 1) lies in a row
// of n, worked out in 64 bits: a model's pads and dilations may put an
// offset beyond 32 bits.
inline __mmask16 Within(int64_t first, int64_t n, int64_t step = 1) {
  const int64_t lo = first >= 0 ? 0 : std::min<int64_t>(16, (-first + step - 1) / step);
  const int64_t hi = first >= n ? 0 : std::min<int64_t>(16, (n - first + step - 1) / step);
  return hi <= lo ? 0 : static_cast<__mmask16>(((1u << hi) - 1u) & ~((1u << lo) - 1u));
}

// V vectors of outputs from column ox in each of R rows for kernels KW
// wide, stride 1, undilated, anywhere in the row: each input row is loaded
// once (V + 1 vectors, the lanes in the padding as zero) and shifted in
// registers for each tap. Loading it again at every tap would make the
// loads, not the multiply-adds, the limit, and the zero lanes spare the
// borders a path of their own.
// Masked false: every load and store lies inside its row (plain moves).
template <int KW, int V, int R, bool Masked>
[[gnu::always_inline]] QUESSA_AVX512 inline void Shifted(const Conv2d& p, const Rows<R>& rows, int64_t ox,
                                                          const Epilogue& steps) {
  __mmask16 load[V + 1], store[V];
  if constexpr (Masked) {
    for (int v = 0; v <= V; ++v) load[v] = Within(ox - p.pl + 16 * v, p.w);
    for (int v = 0; v < V; ++v) store[v] = Within(ox + 16 * v, p.ow);
  }
  __m512 acc[R * V];
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < V; ++v) acc[r * V + v] = _mm512_set1_ps(rows.bias);
  }
  for (int64_t ky = 0; ky < p.kh; ++ky) {
    __m512 kv[KW];
    for (int kx = 0; kx < KW; ++kx) kv[kx] = _mm512_set1_ps(rows.k[ky * KW + kx]);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const float* row = rows.in[r * p.kh + ky];
      __m512 in[V + 1];
#pragma GCC unroll 5
      for (int v = 0; v <= V; ++v) {
        if constexpr (Masked) {
          in[v] = _mm512_maskz_loadu_ps(load[v], Offset(row, ox - p.pl + 16 * v));
        } else {
          in[v] = _mm512_loadu_ps(row + ox - p.pl + 16 * v);
        }
      }
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[r * V + v] = Taps<0, KW>(kv, in[v], in[v + 1], acc[r * V + v]);
    }
  }
  Steps512(steps, acc);
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < V; ++v) {
      if constexpr (Masked) {
        _mm512_mask_storeu_ps(rows.out[r] + ox + 16 * v, store[v], acc[r * V + v]);
      } else {
        _mm512_storeu_ps(rows.out[r] + ox + 16 * v, acc[r * V + v]);
      }
    }
  }
}

// Shifted<KW, V, R> at ox, plain where all it reads and writes is inside the rows.
template <int KW, int V, int R>
[[gnu::always_inline]] QUESSA_AVX512 inline void ShiftedAt(const Conv2d& p, const Rows<R>& rows, int64_t ox,
                                                            const Epilogue& steps) {
  const int64_t first = ox - p.pl;
  if (first >= 0 && first + 16 * (V + 1) <= p.w && ox + 16 * V <= p.ow) {
    Shifted<KW, V, R, false>(p, rows, ox, steps);
  } else {
    Shifted<KW, V, R, true>(p, rows, ox, steps);
  }
}

// R output rows of a kernel KW wide, stride 1, undilated.
template <int KW, int R>
QUESSA_AVX512 void ShiftedRows(const Conv2d& p, const Rows<R>& rows, const Epilogue& steps) {
  int64_t ox = 0;
  for (; ox + 64 <= p.ow; ox += 64) ShiftedAt<KW, 4, R>(p, rows, ox, steps);
  for (; ox < p.ow; ox += 16) ShiftedAt<KW, 1, R>(p, rows, ox, steps);
}

// Whether Inside<S, V, R> may run at ox: every value it loads is in the row.
template <int S>
inline bool AllInside(const Conv2d& p, int64_t ox, int v) {
  const int64_t first = ox * S - p.pl, last = first + (p.kw - 1) * p.dw + 16 * S * v - 1;
  return first >= 0 && last <= p.w - 1;
}

// Up to 16 outputs from column ox in each of R rows, near a border: lanes
// whose tap falls into the padding read zero (S 0: any stride, through a
// gather).
template <int S, int R>
QUESSA_AVX512 void Border(const Conv2d& p, const Rows<R>& rows, int64_t ox, const Epilogue& steps) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const int64_t count = std::min<int64_t>(16, p.ow - ox);
  const __mmask16 live = static_cast<__mmask16>(count >= 16 ? 0xffffu : (1u << count) - 1u);
  const __m512i columns = _mm512_mullo_epi32(_mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(ox)), lane),
                                             _mm512_set1_epi32(static_cast<int>(p.sw)));
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_set1_ps(rows.bias);
  for (int64_t ky = 0; ky < p.kh; ++ky) {
    for (int64_t kx = 0; kx < p.kw; ++kx) {
      const __m512 kv = _mm512_set1_ps(rows.k[ky * p.kw + kx]);
      const int64_t off = kx * p.dw - p.pl;
      if constexpr (S == 1) {
        const __mmask16 m = live & Within(ox + off, p.w);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          const __m512 in = _mm512_maskz_loadu_ps(m, Offset(rows.in[r * p.kh + ky], ox + off));
          acc[r] = _mm512_fmadd_ps(kv, in, acc[r]);
        }
      } else if constexpr (S == 2) {
        const int64_t at = 2 * ox + off;
        const __mmask16 mlo = Within(at, p.w), mhi = Within(at + 16, p.w);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          const float* src = rows.in[r * p.kh + ky];
          const __m512 in = Evens(_mm512_maskz_loadu_ps(mlo, Offset(src, at)), _mm512_maskz_loadu_ps(mhi, Offset(src, at + 16)));
          acc[r] = _mm512_fmadd_ps(kv, in, acc[r]);
        }
      } else {
        // The lanes in the row have indices below 2^31: exact in 32 bits.
        const __m512i idx = _mm512_add_epi32(columns, _mm512_set1_epi32(static_cast<int>(off)));
        const __mmask16 m = live & Within(ox * p.sw + off, p.w, p.sw);
        for (int r = 0; r < R; ++r) {
          const __m512 in = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, idx, rows.in[r * p.kh + ky], 4);
          acc[r] = _mm512_fmadd_ps(kv, in, acc[r]);
        }
      }
    }
  }
  Steps512(steps, acc);
  for (int r = 0; r < R; ++r) _mm512_mask_storeu_ps(rows.out[r] + ox, live, acc[r]);
}

// R output rows across their whole width.
template <int S, int R>
QUESSA_AVX512 void RowGroup(const Conv2d& p, const Rows<R>& rows, const Epilogue& steps) {
  if constexpr (S == 1) {
    if (p.dw == 1 && p.kw == 3) return ShiftedRows<3, R>(p, rows, steps);
    if (p.dw == 1 && p.kw == 5) return ShiftedRows<5, R>(p, rows, steps);
  }
  for (int64_t ox = 0; ox < p.ow;) {
    if constexpr (S == 1 || S == 2) {
      if (ox + 64 <= p.ow && AllInside<S>(p, ox, 4)) {
        Inside<S, 4, R>(p, rows, ox, steps);
        ox += 64;
        continue;
      }
      if (ox + 16 <= p.ow && AllInside<S>(p, ox, 1)) {
        Inside<S, 1, R>(p, rows, ox, steps);
        ox += 16;
        continue;
      }
    }
    Border<S, R>(p, rows, ox, steps);
    ox += 16;
  }
}

// Output rows [oy, oy + R) of one channel.
template <int S, int R>
QUESSA_AVX512 void Group(const Conv2d& p, const float* plane, const float* zeros, const float* k, float bias,
                         const Epilogue& steps, int64_t oy, float* out, const float** in) {
  Rows<R> rows{in, k, bias, {}};
  for (int r = 0; r < R; ++r) {
    rows.out[r] = out + (oy + r) * p.ow;
    for (int64_t ky = 0; ky < p.kh; ++ky) {
      const int64_t iy = (oy + r) * p.sh - p.pt + ky * p.dh;
      in[r * p.kh + ky] = iy >= 0 && iy < p.h ? plane + iy * p.w : zeros;
    }
  }
  RowGroup<S, R>(p, rows, steps);
}

// A channel four rows at a time: sixteen (or four) sums at once keep the
// multiply-adds from waiting on each other in narrow planes too.
template <int S>
QUESSA_AVX512 void Plane(const Conv2d& p, const float* plane, const float* zeros, const float* k, float bias,
                         const Epilogue& steps, float* out, const float** in) {
  int64_t oy = 0;
  for (; oy + 4 <= p.oh; oy += 4) Group<S, 4>(p, plane, zeros, k, bias, steps, oy, out, in);
  switch (p.oh - oy) {
    case 3:
      Group<S, 3>(p, plane, zeros, k, bias, steps, oy, out, in);
      break;
    case 2:
      Group<S, 2>(p, plane, zeros, k, bias, steps, oy, out, in);
      break;
    case 1:
      Group<S, 1>(p, plane, zeros, k, bias, steps, oy, out, in);
      break;
    default:
      break;
  }
}

}  // namespace

void DepthwiseAvx512(const float* x, const float* w, const float* bias, const Conv2d& p, const Epilogue& steps,
                     int64_t c0, int64_t c1, float* y) {
  // A row of zeros stands for the input rows in the padding; never written.
  thread_local std::vector<float> zeros;
  if (zeros.size() < static_cast<size_t>(p.w)) zeros.assign(static_cast<size_t>(p.w), 0.f);
  thread_local std::vector<const float*> in;
  thread_local Epilogue channel_steps;
  in.resize(static_cast<size_t>(4 * p.kh));
  for (int64_t c = c0; c < c1; ++c) {
    const float* plane = x + c * p.h * p.w;
    const float* k = w + c * p.kh * p.kw;
    float* out = y + c * p.oh * p.ow;
    const float b = bias ? bias[c] : 0.f;
    ForChannel(steps, c, &channel_steps);
    if (p.sw == 1) {
      Plane<1>(p, plane, zeros.data(), k, b, channel_steps, out, in.data());
    } else if (p.sw == 2) {
      Plane<2>(p, plane, zeros.data(), k, b, channel_steps, out, in.data());
    } else {
      Plane<0>(p, plane, zeros.data(), k, b, channel_steps, out, in.data());
    }
  }
}

}  // namespace QUESSA::detail
