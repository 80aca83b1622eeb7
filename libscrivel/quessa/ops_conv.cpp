// Convolutions and matrix products. Ordinary and grouped convolutions and
// MatMul run as products (gemm.h) on our own tiles where the processor has
// AVX2 or AVX-512, else as im2col + OpenBLAS SGEMM; depthwise ones run a
// direct loop (a product of one row per channel gains nothing); transposed
// ones GEMM + col2im.
#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "conv_shape.h"
#include "fuse.h"
#include "gemm.h"
#include "ops.h"
#include "vector_math.h"
#include "work_pool.h"

namespace QUESSA::detail {
namespace {

Status ReadConv(const Node& node, const Shape& x, const Shape& wshape, bool transposed, Conv2d* p) {
  if (x.size() != 4 || wshape.size() != 4) return Fail(node.op + ": only 2-D convolutions, got " + ShapeText(x));
  *p = {};
  p->n = x[0], p->c = x[1], p->h = x[2], p->w = x[3];
  p->group = node.Int("group", 1);
  p->kh = wshape[2], p->kw = wshape[3];
  auto ks = node.Ints("kernel_shape");
  if (!ks.empty() && (ks.size() != 2 || ks[0] != p->kh || ks[1] != p->kw)) return Fail(node.op + ": kernel_shape mismatch");
  auto st = node.Ints("strides"), di = node.Ints("dilations"), pa = node.Ints("pads");
  p->sh = st.size() == 2 ? st[0] : 1, p->sw = st.size() == 2 ? st[1] : 1;
  p->dh = di.size() == 2 ? di[0] : 1, p->dw = di.size() == 2 ? di[1] : 1;
  if (pa.size() == 4) p->pt = pa[0], p->pl = pa[1], p->pb = pa[2], p->pr = pa[3];
  std::string pad = node.Str("auto_pad", "NOTSET");
  if (pad != "NOTSET" && pad != "VALID") return Fail(node.op + ": auto_pad " + pad + " unsupported");
  if (p->group <= 0 || p->sh <= 0 || p->sw <= 0 || p->dh <= 0 || p->dw <= 0) return Fail(node.op + ": bad attributes");
  // A model may give any sizes, steps and pads: bounded far beyond any
  // network's, so that no size or offset worked out from them leaves 64 bits.
  constexpr int64_t kMaxSize = int64_t{1} << 29, kMaxStep = int64_t{1} << 32;
  auto op = node.Ints("output_padding");
  for (int64_t v : {x[0], x[1], x[2], x[3], wshape[0], wshape[1], wshape[2], wshape[3], p->group}) {
    if (v < 0 || v > kMaxSize) return Fail(node.op + ": sizes out of range");
  }
  for (int64_t v : {p->sh, p->sw, p->dh, p->dw}) {
    if (v > kMaxStep) return Fail(node.op + ": strides or dilations out of range");
  }
  for (int64_t v : {p->pt, p->pl, p->pb, p->pr, op.size() == 2 ? op[0] : 0, op.size() == 2 ? op[1] : 0}) {
    if (v < -kMaxStep || v > kMaxStep) return Fail(node.op + ": pads out of range");
  }
  if (!transposed) {
    p->m = wshape[0];
    if (p->c != wshape[1] * p->group || p->m % p->group != 0 || p->group > std::max<int64_t>(p->c, 1)) {
      return Fail(node.op + ": channels do not match the weights");
    }
    p->oh = (p->h + p->pt + p->pb - (p->dh * (p->kh - 1) + 1)) / p->sh + 1;
    p->ow = (p->w + p->pl + p->pr - (p->dw * (p->kw - 1) + 1)) / p->sw + 1;
  } else {
    if (p->group != 1 || wshape[0] != p->c) return Fail(node.op + ": only ungrouped transposed convolutions");
    p->m = wshape[1];
    int64_t oph = op.size() == 2 ? op[0] : 0, opw = op.size() == 2 ? op[1] : 0;
    p->oh = (p->h - 1) * p->sh - p->pt - p->pb + p->dh * (p->kh - 1) + 1 + oph;
    p->ow = (p->w - 1) * p->sw - p->pl - p->pr + p->dw * (p->kw - 1) + 1 + opw;
  }
  if (p->oh <= 0 || p->ow <= 0) return Fail(node.op + ": output would be empty for input " + ShapeText(x));
  return Status::Ok();
}

// Columns of one group for output rows [oy0, oy1): (c/g * kh * kw) rows of
// (oy1 - oy0) * ow.
void Im2Col(const float* x, const Conv2d& p, int64_t channels, int64_t oy0, int64_t oy1, float* col) {
  int64_t band = (oy1 - oy0) * p.ow;
  for (int64_t c = 0; c < channels; ++c) {
    const float* plane = x + c * p.h * p.w;
    for (int64_t ky = 0; ky < p.kh; ++ky) {
      for (int64_t kx = 0; kx < p.kw; ++kx) {
        for (int64_t oy = oy0; oy < oy1; ++oy) {
          int64_t iy = oy * p.sh - p.pt + ky * p.dh;
          float* row = col + (oy - oy0) * p.ow;
          if (iy < 0 || iy >= p.h) {
            std::fill(row, row + p.ow, 0.f);
            continue;
          }
          const float* src = plane + iy * p.w;
          for (int64_t ox = 0; ox < p.ow; ++ox) {
            int64_t ix = ox * p.sw - p.pl + kx * p.dw;
            row[ox] = (ix >= 0 && ix < p.w) ? src[ix] : 0.f;
          }
        }
        col += band;
      }
    }
  }
}

// The columns Im2Col would build, packed a panel at a time straight from the
// picture: per row of the panel the taps inside the input are copied in one
// stretch, only the padding around them is filled.
class ConvColumns : public Columns {
 public:
  ConvColumns(const float* x, const Conv2d& p, int64_t channels, Isa isa)
      : x_(x), p_(p), channels_(channels), isa_(isa) {}

  void Pack(int64_t n0, int64_t count, int64_t width, float* panel) const override {
    thread_local std::vector<Run> runs;
    runs.clear();
    for (int64_t j = 0; j < count;) {
      int64_t oy = (n0 + j) / p_.ow, ox0 = (n0 + j) % p_.ow, len = std::min(count - j, p_.ow - ox0);
      runs.push_back({oy, ox0, ox0 + len, j - ox0});
      j += len;
    }
    float* row = panel;
    for (int64_t c = 0; c < channels_; ++c) {
      const float* plane = x_ + c * p_.h * p_.w;
      for (int64_t ky = 0; ky < p_.kh; ++ky) {
        for (int64_t kx = 0; kx < p_.kw; ++kx, row += width) {
          // Output columns [lo, hi) have their tap ox * sw + off inside the input row.
          const int64_t off = kx * p_.dw - p_.pl;
          const int64_t lo = off >= 0 ? 0 : (-off + p_.sw - 1) / p_.sw;
          const int64_t hi = p_.w - 1 - off < 0 ? 0 : (p_.w - 1 - off) / p_.sw + 1;
          for (const Run& r : runs) {
            const int64_t iy = r.oy * p_.sh - p_.pt + ky * p_.dh;
            const bool inside = iy >= 0 && iy < p_.h;
            const int64_t a = inside ? std::clamp(lo, r.ox0, r.ox1) : r.ox1;
            const int64_t b = inside ? std::clamp(hi, a, r.ox1) : r.ox1;
            std::fill(row + (r.shift + r.ox0), row + (r.shift + a), 0.f);
            if (b > a) {
              const float* src = plane + iy * p_.w;
              float* dst = row + (r.shift + a);
              if (p_.sw == 1) {
                std::memcpy(dst, src + a + off, static_cast<size_t>(b - a) * sizeof(float));
              } else if (p_.sw == 2 && isa_ == Isa::kAvx512) {
                EvenLanesAvx512(src + 2 * a + off, b - a, dst);
              } else {
                for (int64_t ox = a; ox < b; ++ox) dst[ox - a] = src[ox * p_.sw + off];
              }
            }
            std::fill(row + (r.shift + b), row + (r.shift + r.ox1), 0.f);
          }
          std::fill(row + count, row + width, 0.f);
        }
      }
    }
  }

  // In place where the columns lie in one output row and, stride 1, every
  // tap of every one of them inside the input.
  bool InPlace(int64_t n0, int64_t count, const float** rows) const override {
    const int64_t oy = n0 / p_.ow, ox0 = n0 % p_.ow;
    if (p_.sw != 1 || ox0 + count > p_.ow) return false;
    const int64_t first = ox0 - p_.pl, last = ox0 + count - 1 + (p_.kw - 1) * p_.dw - p_.pl;
    const int64_t top = oy * p_.sh - p_.pt, bottom = top + (p_.kh - 1) * p_.dh;
    if (first < 0 || last >= p_.w || top < 0 || bottom >= p_.h) return false;
    for (int64_t c = 0; c < channels_; ++c) {
      for (int64_t ky = 0; ky < p_.kh; ++ky) {
        const float* src = x_ + (c * p_.h + top + ky * p_.dh) * p_.w + first;
        for (int64_t kx = 0; kx < p_.kw; ++kx) *rows++ = src + kx * p_.dw;
      }
    }
    return true;
  }

 private:
  // Output row oy, columns [ox0, ox1), at panel column ox + shift.
  struct Run {
    int64_t oy, ox0, ox1, shift;
  };
  const float* x_;
  const Conv2d& p_;
  int64_t channels_;
  Isa isa_;
};

// The fused steps after a convolution on n values in L1 cache.
[[gnu::always_inline]] inline void ApplySteps(const Epilogue& steps, float* __restrict y, int64_t n) {
  for (const EpilogueStep& s : steps) {
    const float v = s.value;
    switch (s.kind) {
      case EpilogueStep::kMul:
        for (int64_t k = 0; k < n; ++k) y[k] = v * y[k];
        break;
      case EpilogueStep::kAdd:
        for (int64_t k = 0; k < n; ++k) y[k] = y[k] + v;
        break;
      case EpilogueStep::kHardSwish:
        for (int64_t k = 0; k < n; ++k) y[k] = y[k] * std::min(std::max(y[k] + 3.f, 0.f), 6.f) / 6.f;
        break;
      case EpilogueStep::kRelu:
        for (int64_t k = 0; k < n; ++k) y[k] = y[k] > 0.f ? y[k] : 0.f;
        break;
      case EpilogueStep::kChannelMul:
      case EpilogueStep::kChannelAdd:
        break;  // resolved for the channel first (ForChannel)
    }
  }
}

// The fused steps after a convolution, on n output values (see
// FuseConvEpilogues): every step on a block before the next block, so the
// values are read and written once.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void ApplyEpilogue(const Epilogue& steps, float* y, int64_t n) {
  constexpr int64_t kBlock = 512;
  for (int64_t k = 0; k < n; k += kBlock) ApplySteps(steps, y + k, std::min(kBlock, n - k));
}

using Lanes = float __attribute__((vector_size(32)));  // eight floats
constexpr int64_t kLanes = 8;

// One output row of a depthwise convolution. Each output value sums its taps
// in the same order (rows, then columns, bias first) wherever it lies; away
// from the borders eight neighbouring values are summed at once, in registers.
[[gnu::always_inline]] inline void DepthwiseRow(const float* plane, const float* k, float b, const Conv2d& p, int64_t oy, float* __restrict dst) {
  int64_t ky0 = 0, ky1 = p.kh;
  while (ky0 < ky1 && oy * p.sh - p.pt + ky0 * p.dh < 0) ++ky0;
  while (ky1 > ky0 && oy * p.sh - p.pt + (ky1 - 1) * p.dh >= p.h) --ky1;
  auto one = [&](int64_t ox) {
    float acc = b;
    for (int64_t ky = ky0; ky < ky1; ++ky) {
      const float* src = plane + (oy * p.sh - p.pt + ky * p.dh) * p.w;
      for (int64_t kx = 0; kx < p.kw; ++kx) {
        int64_t ix = ox * p.sw - p.pl + kx * p.dw;
        if (ix >= 0 && ix < p.w) acc += k[ky * p.kw + kx] * src[ix];
      }
    }
    dst[ox] = acc;
  };
  // Columns whose taps all fall inside the row: ox * sw - pl >= 0 and
  // ox * sw - pl + (kw - 1) * dw <= w - 1.
  int64_t lo = std::min(p.ow, (p.pl + p.sw - 1) / p.sw);
  int64_t last = p.w - 1 - (p.kw - 1) * p.dw + p.pl;
  int64_t hi = last < 0 ? lo : std::max(lo, std::min(p.ow, last / p.sw + 1));
  int64_t ox = 0;
  for (; ox < lo; ++ox) one(ox);
  if (p.sw == 1) {
    // Four vectors at a time: four independent chains of additions.
    for (; ox + 4 * kLanes <= hi; ox += 4 * kLanes) {
      Lanes acc[4];
      for (auto& a : acc) a = Lanes{} + b;
      for (int64_t ky = ky0; ky < ky1; ++ky) {
        const float* src = plane + (oy * p.sh - p.pt + ky * p.dh) * p.w + ox - p.pl;
        for (int64_t kx = 0; kx < p.kw; ++kx) {
          const float kv = k[ky * p.kw + kx];
          const float* at = src + kx * p.dw;
          for (int64_t v = 0; v < 4; ++v) {
            Lanes in;
            std::memcpy(&in, at + v * kLanes, sizeof in);
            acc[v] += kv * in;
          }
        }
      }
      std::memcpy(dst + ox, acc, sizeof acc);
    }
    for (; ox + kLanes <= hi; ox += kLanes) {
      Lanes acc = Lanes{} + b;
      for (int64_t ky = ky0; ky < ky1; ++ky) {
        const float* src = plane + (oy * p.sh - p.pt + ky * p.dh) * p.w + ox - p.pl;
        for (int64_t kx = 0; kx < p.kw; ++kx) {
          Lanes in;
          std::memcpy(&in, src + kx * p.dw, sizeof in);
          acc += k[ky * p.kw + kx] * in;
        }
      }
      std::memcpy(dst + ox, &acc, sizeof acc);
    }
  }
  // Inside the row, without a check per tap.
  for (; ox < hi; ++ox) {
    float acc = b;
    for (int64_t ky = ky0; ky < ky1; ++ky) {
      const float* src = plane + (oy * p.sh - p.pt + ky * p.dh) * p.w + ox * p.sw - p.pl;
      for (int64_t kx = 0; kx < p.kw; ++kx) acc += k[ky * p.kw + kx] * src[kx * p.dw];
    }
    dst[ox] = acc;
  }
  for (; ox < p.ow; ++ox) one(ox);
}

// Channels [c0, c1) of a depthwise convolution, then the fused steps row by
// row while the row is in cache.
[[gnu::always_inline]] inline void DepthwiseLoop(const float* x, const float* w, const float* bias, const Conv2d& p,
                                                 const Epilogue& steps, int64_t c0, int64_t c1, float* y) {
  Epilogue channel_steps;
  for (int64_t c = c0; c < c1; ++c) {
    const float* plane = x + c * p.h * p.w;
    const float* k = w + c * p.kh * p.kw;
    float* out = y + c * p.oh * p.ow;
    float b = bias ? bias[c] : 0.f;
    ForChannel(steps, c, &channel_steps);
    for (int64_t oy = 0; oy < p.oh; ++oy) {
      DepthwiseRow(plane, k, b, p, oy, out + oy * p.ow);
      if (!steps.empty()) ApplyEpilogue(channel_steps, out + oy * p.ow, p.ow);
    }
  }
}

// The loop above for 8-lane vectors and for any processor.
__attribute__((target("avx2,fma"))) void DepthwiseAvx2(const float* x, const float* w, const float* bias,
                                                        const Conv2d& p, const Epilogue& steps, int64_t c0,
                                                        int64_t c1, float* y) {
  DepthwiseLoop(x, w, bias, p, steps, c0, c1, y);
}
void DepthwisePortable(const float* x, const float* w, const float* bias, const Conv2d& p, const Epilogue& steps,
                       int64_t c0, int64_t c1, float* y) {
  DepthwiseLoop(x, w, bias, p, steps, c0, c1, y);
}

// Runs fn(part) for parts [0, parts) on the pool's workers too, when there is one.
void Parts(WorkPool* pool, int parts, const std::function<void(int)>& fn) {
  if (pool != nullptr && parts > 1) {
    pool->Run(parts, fn);
  } else {
    for (int k = 0; k < parts; ++k) fn(k);
  }
}

// Start of part k of n over [0, count), aligned to align.
int64_t PartStart(int64_t count, int k, int n, int64_t align) {
  if (k >= n) return count;
  return std::min(count, count * k / n / align * align);
}

Status ConvKernel(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 2); !e.ok()) return e;
  Conv2d p;
  if (auto e = ReadConv(node, in[0]->shape, in[1]->shape, false, &p); !e.ok()) return e;
  const float* bias = in.size() > 2 && in[2] ? in[2]->f : nullptr;
  if (bias && in[2]->count() != p.m) return Fail("Conv: bias size");
  float* y = arena.Floats(out[0], {p.n, p.m, p.oh, p.ow});
  if (y == nullptr) return Status::Ok();  // too large: the executor says so
  const float* w = in[1]->f;
  bool steps_ok = true;
  const Epilogue steps = ConvEpilogue(node, in, p.m, &steps_ok);
  if (!steps_ok) return Fail("Conv: fused per-channel values missing");
  WorkPool* pool = arena.pool();
  const Isa isa = arena.isa();
  const int threads = pool != nullptr ? pool->threads() : 1;
  int64_t cg = p.c / p.group, mg = p.m / p.group, k = cg * p.kh * p.kw, spatial = p.oh * p.ow;
  bool pointwise = p.kh == 1 && p.kw == 1 && p.sh == 1 && p.sw == 1 && p.pt == 0 && p.pl == 0 && p.pb == 0 && p.pr == 0;
  // Bands of output rows keep the column matrix near cache size, and give
  // every thread some.
  int64_t rows = std::max<int64_t>(1, std::min<int64_t>(p.oh, (int64_t{1} << 18) / std::max<int64_t>(1, k * p.ow)));
  if (threads > 1) rows = std::min(rows, std::max<int64_t>(1, (p.oh + 2 * threads - 1) / (2 * threads)));
  const int bands = static_cast<int>((p.oh + rows - 1) / rows);
  // Columns of one product for each thread, in whole vectors of the GEMM.
  const int columns = threads > 1 && spatial >= 64 * threads ? threads : 1;
  for (int64_t b = 0; b < p.n; ++b) {
    const float* x = in[0]->f + b * p.c * p.h * p.w;
    float* yb = y + b * p.m * spatial;
    if (p.group == p.c && p.m == p.c) {
      int parts = static_cast<int>(std::min<int64_t>(threads, p.c));
      Parts(pool, parts, [&](int part) {
        auto depthwise = isa == Isa::kAvx512 ? DepthwiseAvx512 : isa == Isa::kAvx2 ? DepthwiseAvx2 : DepthwisePortable;
        depthwise(x, w, bias, p, steps, PartStart(p.c, part, parts, 1), PartStart(p.c, part + 1, parts, 1), yb);
      });
      continue;
    }
    if (isa != Isa::kBlas) {
      for (int64_t g = 0; g < p.group; ++g) {
        const float* xg = x + g * cg * p.h * p.w;
        MatrixColumns plain(xg, cg, spatial);
        ConvColumns columns(xg, p, cg, isa);
        Product product;
        product.m = mg, product.n = spatial, product.k = k;
        product.a = w + g * mg * k, product.lda = k;
        product.b = pointwise ? static_cast<const Columns*>(&plain) : &columns;
        product.c = yb + g * mg * spatial, product.ldc = spatial;
        product.bias = bias ? bias + g * mg : nullptr;
        product.steps = &steps;
        product.channel0 = g * mg;
        // Keyed by the group count too: one weight may be read in groups of another size.
        product.packed = arena.Packed(in[1], p.group << 32 | g, PackedLeftSize(isa, product),
                                      [&](float* dst) { PackLeft(isa, product, dst); });
        RunProduct(isa, product, pool);
      }
      continue;
    }
    for (int64_t g = 0; g < p.group; ++g) {
      float* yg = yb + g * mg * spatial;
      const float* xg = x + g * cg * p.h * p.w;
      const float* wg = w + g * mg * k;
      // Output values [first, first + count) of every channel of the group,
      // from columns col with row length ld.
      auto product = [&](const float* col, int64_t ld, int64_t first, int64_t count) {
        if (bias) {
          for (int64_t o = 0; o < mg; ++o) std::fill_n(yg + o * spatial + first, count, bias[g * mg + o]);
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(mg), static_cast<int>(count),
                    static_cast<int>(k), 1.f, wg, static_cast<int>(k), col, static_cast<int>(ld), bias ? 1.f : 0.f,
                    yg + first, static_cast<int>(spatial));
        if (!steps.empty()) {
          Epilogue channel_steps;
          for (int64_t o = 0; o < mg; ++o) {
            ForChannel(steps, g * mg + o, &channel_steps);
            ApplyEpilogue(channel_steps, yg + o * spatial + first, count);
          }
        }
      };
      if (pointwise) {
        Parts(pool, columns, [&](int part) {
          int64_t n0 = PartStart(spatial, part, columns, 16), n1 = PartStart(spatial, part + 1, columns, 16);
          if (n1 > n0) product(xg + n0, spatial, n0, n1 - n0);
        });
        continue;
      }
      Parts(pool, bands, [&](int band) {
        int64_t oy0 = band * rows, oy1 = std::min(p.oh, oy0 + rows);
        float* scratch = Scratch(static_cast<size_t>(k * (oy1 - oy0) * p.ow));
        Im2Col(xg, p, cg, oy0, oy1, scratch);
        product(scratch, (oy1 - oy0) * p.ow, oy0 * p.ow, (oy1 - oy0) * p.ow);
      });
    }
  }
  return Status::Ok();
}

Status ConvTransposeKernel(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 2); !e.ok()) return e;
  Conv2d p;
  if (auto e = ReadConv(node, in[0]->shape, in[1]->shape, true, &p); !e.ok()) return e;
  const float* bias = in.size() > 2 && in[2] ? in[2]->f : nullptr;
  if (bias && in[2]->count() != p.m) return Fail("ConvTranspose: bias size");
  float* y = arena.Floats(out[0], {p.n, p.m, p.oh, p.ow});
  if (y == nullptr) return Status::Ok();  // too large: the executor says so
  int64_t rows = p.m * p.kh * p.kw, spatial = p.h * p.w;
  float* col = Scratch(static_cast<size_t>(rows * spatial));
  const Isa isa = arena.isa();
  for (int64_t b = 0; b < p.n; ++b) {
    // col[m*kh*kw, h*w] = W^T [m*kh*kw, c] x X [c, h*w]
    const float* x = in[0]->f + b * p.c * spatial;
    if (isa != Isa::kBlas) {
      MatrixColumns columns(x, p.c, spatial);
      Product product;
      product.m = rows, product.n = spatial, product.k = p.c;
      product.a = in[1]->f, product.lda = rows, product.a_by_columns = true;
      product.b = &columns;
      product.c = col, product.ldc = spatial;
      // Its transpose: a key no Conv uses.
      product.packed = arena.Packed(in[1], -1, PackedLeftSize(isa, product),
                                    [&](float* dst) { PackLeft(isa, product, dst); });
      RunProduct(isa, product, arena.pool());
    } else {
      cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(spatial),
                  static_cast<int>(p.c), 1.f, in[1]->f, static_cast<int>(rows), x, static_cast<int>(spatial), 0.f, col,
                  static_cast<int>(spatial));
    }
    float* yb = y + b * p.m * p.oh * p.ow;
    for (int64_t m = 0; m < p.m; ++m) {
      float* plane = yb + m * p.oh * p.ow;
      std::fill(plane, plane + p.oh * p.ow, bias ? bias[m] : 0.f);
      for (int64_t ky = 0; ky < p.kh; ++ky) {
        for (int64_t kx = 0; kx < p.kw; ++kx) {
          const float* src = col + ((m * p.kh + ky) * p.kw + kx) * spatial;
          for (int64_t iy = 0; iy < p.h; ++iy) {
            int64_t oy = iy * p.sh - p.pt + ky * p.dh;
            if (oy < 0 || oy >= p.oh) continue;
            for (int64_t ix = 0; ix < p.w; ++ix) {
              int64_t ox = ix * p.sw - p.pl + kx * p.dw;
              if (ox >= 0 && ox < p.ow) plane[oy * p.ow + ox] += src[iy * p.w + ix];
            }
          }
        }
      }
    }
  }
  return Status::Ok();
}

Status MatMulKernel(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 2); !e.ok()) return e;
  Shape a = in[0]->shape, b = in[1]->shape;
  if (a.size() < 2 || b.size() < 2) return Fail("MatMul: 1-D operands unsupported");
  int64_t m = a[a.size() - 2], k = a.back(), n = b.back();
  if (b[b.size() - 2] != k) return Fail("MatMul: inner sizes differ " + ShapeText(a) + " x " + ShapeText(b));
  Shape batch_a(a.begin(), a.end() - 2), batch_b(b.begin(), b.end() - 2);
  Shape shape;
  if (batch_b.empty() || Count(batch_b) == 1) {
    shape = batch_a;
  } else if (batch_a == batch_b) {
    shape = batch_a;
  } else {
    return Fail("MatMul: batch broadcast " + ShapeText(a) + " x " + ShapeText(b) + " unsupported");
  }
  shape.push_back(m);
  shape.push_back(n);
  float* y = arena.Floats(out[0], shape);
  if (y == nullptr) return Status::Ok();  // too large: the executor says so
  int64_t batches = Count(batch_a);
  if (const Isa isa = arena.isa(); isa != Isa::kBlas) {
    const bool shared = Count(batch_b) == 1;
    for (int64_t t = 0; t < (shared ? 1 : batches); ++t) {
      MatrixColumns right(in[1]->f + (shared ? 0 : t * k * n), k, n);
      Product product;
      product.m = shared ? batches * m : m, product.n = n, product.k = k;
      product.a = in[0]->f + t * m * k, product.lda = k;
      product.b = &right;
      product.c = y + t * m * n, product.ldc = n;
      RunProduct(isa, product, arena.pool());
    }
    return Status::Ok();
  }
  if (Count(batch_b) == 1) {
    // Shared weights: one product over all rows.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(batches * m), static_cast<int>(n),
                static_cast<int>(k), 1.f, in[0]->f, static_cast<int>(k), in[1]->f, static_cast<int>(n), 0.f, y,
                static_cast<int>(n));
    return Status::Ok();
  }
  for (int64_t t = 0; t < batches; ++t) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.f, in[0]->f + t * m * k, static_cast<int>(k), in[1]->f + t * k * n,
                static_cast<int>(n), 0.f, y + t * m * n, static_cast<int>(n));
  }
  return Status::Ok();
}

}  // namespace

std::vector<KernelDef> ConvKernels() {
  return {{"Conv", 1, kNoLaterVersion, ConvKernel},
          {"ConvTranspose", 1, kNoLaterVersion, ConvTransposeKernel},
          {"MatMul", 1, kNoLaterVersion, MatMulKernel}};
}

}  // namespace QUESSA::detail
