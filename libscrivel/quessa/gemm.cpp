// The products: the left matrix packed into panels of MR rows (kk-major), the
// right one a panel of NR columns at a time, and an MR x NR tile summed over
// the whole of k in registers, so the bias, the fused steps and the store
// happen once per output value. Each value sums bias first, then its terms in
// k order. The file is built without floating-point contraction: only the
// explicit multiply-adds fuse, and the steps round as their own nodes did.
#include "gemm.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "vector_steps.h"
#include "work_pool.h"

namespace QUESSA::detail {

Isa SupportedIsa(Isa cap) {
  __builtin_cpu_init();
  const bool fma = __builtin_cpu_supports("fma");
  if (cap == Isa::kAvx512 && fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    return Isa::kAvx512;
  }
  if (cap != Isa::kBlas && fma && __builtin_cpu_supports("avx2")) return Isa::kAvx2;
  return Isa::kBlas;
}

void MatrixColumns::Pack(int64_t n0, int64_t count, int64_t width, float* panel) const {
  for (int64_t kk = 0; kk < k_; ++kk) {
    float* row = panel + kk * width;
    std::memcpy(row, b_ + kk * ld_ + n0, static_cast<size_t>(count) * sizeof(float));
    std::fill(row + count, row + width, 0.f);
  }
}

namespace {

// k terms of a (mr values each) and b (row kk at b[kk]) into the rows x cols
// corner of the tile at c.
using TileFn = void (*)(int64_t k, const float* a, const float* const* b, float* c, int64_t ldc, int rows,
                        int cols, const float* bias, const Epilogue* steps, int64_t channel0);

// 8 rows x 48 columns: 24 accumulators of 16 lanes.
constexpr int kMr512 = 8, kNv512 = 3, kNr512 = 16 * kNv512;

// Ahead: also asks for the next panel's columns of each row (the 48 floats
// after this panel's), for the first row block over a right matrix too large
// to stay in cache, so that memory works while the tile sums.
template <bool Ahead>
QUESSA_AVX512 void Tile512(int64_t k, const float* a, const float* const* b, float* c, int64_t ldc, int rows, int cols,
                           const float* bias, const Epilogue* steps, int64_t channel0) {
  __m512 acc[kMr512][kNv512];
#pragma GCC unroll 8
  for (int r = 0; r < kMr512; ++r) {
    const __m512 v = _mm512_set1_ps(bias != nullptr && r < rows ? bias[r] : 0.f);
#pragma GCC unroll 3
    for (int j = 0; j < kNv512; ++j) acc[r][j] = v;
  }
  for (int64_t kk = 0; kk < k; ++kk) {
    __m512 bv[kNv512];
#pragma GCC unroll 3
    for (int j = 0; j < kNv512; ++j) bv[j] = _mm512_loadu_ps(b[kk] + 16 * j);
    if constexpr (Ahead) {
      for (int at : {48, 64, 80, 95}) _mm_prefetch(reinterpret_cast<const char*>(b[kk] + at), _MM_HINT_T0);
    }
#pragma GCC unroll 8
    for (int r = 0; r < kMr512; ++r) {
      const __m512 av = _mm512_set1_ps(a[r]);
#pragma GCC unroll 3
      for (int j = 0; j < kNv512; ++j) acc[r][j] = _mm512_fmadd_ps(av, bv[j], acc[r][j]);
    }
    a += kMr512;
  }
  if (steps != nullptr) {
    for (const EpilogueStep& s : *steps) {
#pragma GCC unroll 8
      for (int r = 0; r < kMr512; ++r) {
        const EpilogueStep sr = ForChannel(s, channel0 + (r < rows ? r : 0));
#pragma GCC unroll 3
        for (int j = 0; j < kNv512; ++j) acc[r][j] = Step512(sr, acc[r][j]);
      }
    }
  }
  __mmask16 mask[kNv512];
  for (int j = 0; j < kNv512; ++j) {
    const int left = std::clamp(cols - 16 * j, 0, 16);
    mask[j] = static_cast<__mmask16>((1u << left) - 1u);
  }
#pragma GCC unroll 8
  for (int r = 0; r < kMr512; ++r) {
    if (r >= rows) break;
#pragma GCC unroll 3
    for (int j = 0; j < kNv512; ++j) _mm512_mask_storeu_ps(c + r * ldc + 16 * j, mask[j], acc[r][j]);
  }
}

// 4 rows x 24 columns: 12 accumulators of 8 lanes.
constexpr int kMr256 = 4, kNv256 = 3, kNr256 = 8 * kNv256;

template <bool Ahead>
QUESSA_AVX2 void Tile256(int64_t k, const float* a, const float* const* b, float* c, int64_t ldc, int rows, int cols,
                         const float* bias, const Epilogue* steps, int64_t channel0) {
  __m256 acc[kMr256][kNv256];
#pragma GCC unroll 4
  for (int r = 0; r < kMr256; ++r) {
    const __m256 v = _mm256_set1_ps(bias != nullptr && r < rows ? bias[r] : 0.f);
#pragma GCC unroll 3
    for (int j = 0; j < kNv256; ++j) acc[r][j] = v;
  }
  for (int64_t kk = 0; kk < k; ++kk) {
    __m256 bv[kNv256];
#pragma GCC unroll 3
    for (int j = 0; j < kNv256; ++j) bv[j] = _mm256_loadu_ps(b[kk] + 8 * j);
    if constexpr (Ahead) {
      for (int at : {24, 40}) _mm_prefetch(reinterpret_cast<const char*>(b[kk] + at), _MM_HINT_T0);
    }
#pragma GCC unroll 4
    for (int r = 0; r < kMr256; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r);
#pragma GCC unroll 3
      for (int j = 0; j < kNv256; ++j) acc[r][j] = _mm256_fmadd_ps(av, bv[j], acc[r][j]);
    }
    a += kMr256;
  }
  if (steps != nullptr) {
    for (const EpilogueStep& s : *steps) {
#pragma GCC unroll 4
      for (int r = 0; r < kMr256; ++r) {
        const EpilogueStep sr = ForChannel(s, channel0 + (r < rows ? r : 0));
#pragma GCC unroll 3
        for (int j = 0; j < kNv256; ++j) acc[r][j] = Step256(sr, acc[r][j]);
      }
    }
  }
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i mask[kNv256];
  for (int j = 0; j < kNv256; ++j) mask[j] = _mm256_cmpgt_epi32(_mm256_set1_epi32(cols - 8 * j), lane);
#pragma GCC unroll 4
  for (int r = 0; r < kMr256; ++r) {
    if (r >= rows) break;
#pragma GCC unroll 3
    for (int j = 0; j < kNv256; ++j) _mm256_maskstore_ps(c + r * ldc + 8 * j, mask[j], acc[r][j]);
  }
}

struct TileKernel {
  int mr, nr;
  TileFn fn, ahead;
};

constexpr TileKernel kTile512{kMr512, kNr512, Tile512<false>, Tile512<true>};
constexpr TileKernel kTile256{kMr256, kNr256, Tile256<false>, Tile256<true>};

// A right matrix beyond this many bytes comes from memory, not cache.
constexpr int64_t kLargeColumns = int64_t{1} << 20;

// Products below this many multiply-adds stay on the calling thread: waking
// the workers costs more than they save.
constexpr int64_t kShareAbove = int64_t{1} << 18;

// A thread's buffer of at least count floats, 64-byte aligned; grown, never
// shrunk, its contents left as they were.
float* Aligned(std::vector<float>& v, size_t count) {
  if (v.size() < count + 16) v.resize(count + 16);
  auto at = reinterpret_cast<uintptr_t>(v.data());
  return reinterpret_cast<float*>((at + 63) & ~uintptr_t{63});
}

const TileKernel& TileOf(Isa isa) { return isa == Isa::kAvx512 ? kTile512 : kTile256; }

}  // namespace

size_t PackedLeftSize(Isa isa, const Product& p) {
  const int64_t mr = TileOf(isa).mr;
  return static_cast<size_t>((p.m + mr - 1) / mr * mr * std::max<int64_t>(p.k, 1));
}

// Blocks of mr rows, each as k columns of mr values (zero below the last row).
void PackLeft(Isa isa, const Product& p, float* dst) {
  const int64_t mr = TileOf(isa).mr, blocks = (p.m + mr - 1) / mr;
  for (int64_t mb = 0; mb < blocks; ++mb) {
    float* block = dst + mb * mr * p.k;
    for (int64_t r = 0; r < mr; ++r) {
      const int64_t row = mb * mr + r;
      if (row >= p.m) {
        for (int64_t kk = 0; kk < p.k; ++kk) block[kk * mr + r] = 0.f;
        continue;
      }
      if (p.a_by_columns) {
        for (int64_t kk = 0; kk < p.k; ++kk) block[kk * mr + r] = p.a[kk * p.lda + row];
        continue;
      }
      const float* src = p.a + row * p.lda;
      for (int64_t kk = 0; kk < p.k; ++kk) block[kk * mr + r] = src[kk];
    }
  }
}

void RunProduct(Isa isa, const Product& p, WorkPool* pool) {
  if (p.m <= 0 || p.n <= 0) return;
  const TileKernel& tile = TileOf(isa);
  const int64_t blocks = (p.m + tile.mr - 1) / tile.mr, panels = (p.n + tile.nr - 1) / tile.nr;
  const int64_t block_size = tile.mr * p.k;
  const float* a = p.packed;
  if (a == nullptr) {
    thread_local std::vector<float> packed_rows;
    float* dst = Aligned(packed_rows, PackedLeftSize(isa, p));
    PackLeft(isa, p, dst);
    a = dst;
  }
  const bool in_memory = p.n * p.k * int64_t{sizeof(float)} > kLargeColumns;
  // Panels [p0, p1) against row blocks [b0, b1).
  auto run = [&](int64_t p0, int64_t p1, int64_t b0, int64_t b1) {
    thread_local std::vector<float> panel_store;
    thread_local std::vector<const float*> b;
    float* panel = Aligned(panel_store, static_cast<size_t>(tile.nr * std::max<int64_t>(p.k, 1)));
    b.resize(static_cast<size_t>(p.k));
    for (int64_t pn = p0; pn < p1; ++pn) {
      const int64_t n0 = pn * tile.nr;
      const int cols = static_cast<int>(std::min<int64_t>(tile.nr, p.n - n0));
      if (cols != tile.nr || !p.b->InPlace(n0, cols, b.data())) {
        p.b->Pack(n0, cols, tile.nr, panel);
        for (int64_t kk = 0; kk < p.k; ++kk) b[kk] = panel + kk * tile.nr;
      }
      const bool ahead = in_memory && pn + 1 < p1;
      for (int64_t mb = b0; mb < b1; ++mb) {
        const int64_t m0 = mb * tile.mr;
        (ahead && mb == b0 ? tile.ahead : tile.fn)(p.k, a + mb * block_size, b.data(), p.c + m0 * p.ldc + n0, p.ldc,
                static_cast<int>(std::min<int64_t>(tile.mr, p.m - m0)), cols, p.bias ? p.bias + m0 : nullptr,
                p.steps != nullptr && !p.steps->empty() ? p.steps : nullptr, p.channel0 + m0);
      }
    }
  };
  const int threads = pool != nullptr ? pool->threads() : 1;
  if (threads <= 1 || p.m * p.n * p.k < kShareAbove || (panels < threads && blocks < threads)) {
    run(0, panels, 0, blocks);
    return;
  }
  // Split the columns where there are enough panels for every thread, else the rows.
  const bool by_panels = panels >= threads;
  const int64_t units = by_panels ? panels : blocks;
  pool->Run(threads, [&](int part) {
    const int64_t u0 = units * part / threads, u1 = units * (part + 1) / threads;
    if (u1 <= u0) return;
    if (by_panels) {
      run(u0, u1, 0, blocks);
    } else {
      run(0, panels, u0, u1);
    }
  });
}

}  // namespace QUESSA::detail
