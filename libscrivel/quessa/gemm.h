// Matrix products for the convolutions and MatMul: packed panels and a
// register-blocked tile per vector width, with the bias and the fused steps
// applied while the tile is still in registers.
#pragma once

#include <cstdint>

#include "fuse.h"

namespace QUESSA::detail {

class WorkPool;

// Which kernels run the products and depthwise convolutions: our own for
// 16-lane (AVX-512) or 8-lane (AVX2 + FMA) vectors, or OpenBLAS with the
// portable loops. Chosen once per engine.
enum class Isa { kBlas, kAvx2, kAvx512 };

// The widest of the kernels up to `cap` that this processor runs.
Isa SupportedIsa(Isa cap);

// The right-hand matrix of a product (k rows), handed over a panel of
// columns at a time: a plain matrix, or for a convolution the columns im2col
// would build, read straight from the picture.
class Columns {
 public:
  virtual ~Columns() = default;
  // Columns [n0, n0 + count) of every row, row after row, each row `width`
  // floats long (count <= width; the rest of a row is zero).
  virtual void Pack(int64_t n0, int64_t count, int64_t width, float* panel) const = 0;
  // Where columns [n0, n0 + count) of each row already lie in memory, one
  // after another, so that the panel is read in place (rows[kk] for row kk);
  // false when it must be packed.
  virtual bool InPlace(int64_t /*n0*/, int64_t /*count*/, const float** /*rows*/) const { return false; }
};

// A row-major matrix of k rows, ld floats apart.
class MatrixColumns : public Columns {
 public:
  MatrixColumns(const float* b, int64_t k, int64_t ld) : b_(b), k_(k), ld_(ld) {}
  void Pack(int64_t n0, int64_t count, int64_t width, float* panel) const override;
  bool InPlace(int64_t n0, int64_t /*count*/, const float** rows) const override {
    for (int64_t kk = 0; kk < k_; ++kk) rows[kk] = b_ + kk * ld_ + n0;
    return true;
  }

 private:
  const float* b_;
  int64_t k_, ld_;
};

// c = steps(a x b + bias): a is m x k (row r at a + r * lda), c is m x n
// (row r at c + r * ldc), bias one value per row of c (or null).
struct Product {
  int64_t m = 0, n = 0, k = 0;
  const float* a = nullptr;
  int64_t lda = 0;
  bool a_by_columns = false;  // a stored k x m instead: row r, term kk at a + kk * lda + r
  const float* packed = nullptr;  // a as PackLeft packs it, when the caller keeps that
  const Columns* b = nullptr;
  float* c = nullptr;
  int64_t ldc = 0;
  const float* bias = nullptr;
  const Epilogue* steps = nullptr;  // null or empty: none
  int64_t channel0 = 0;             // the output channel of row 0, for per-channel steps
};

// The floats of p.a packed for isa's tile, and that packing into dst.
size_t PackedLeftSize(Isa isa, const Product& p);
void PackLeft(Isa isa, const Product& p, float* dst);

// Runs p with isa's tile (kAvx2 or kAvx512), on pool's workers too when
// given and the product is large enough to share.
void RunProduct(Isa isa, const Product& p, WorkPool* pool);

}  // namespace QUESSA::detail
