// Convolutions and matrix products on OpenBLAS: im2col + SGEMM for ordinary
// and grouped convolutions, a direct loop for depthwise ones (a GEMM of one
// row per channel gains nothing), GEMM + col2im for transposed ones.
#include <cblas.h>

#include <algorithm>
#include <cstring>

#include "ops.h"

namespace QUESSA::detail {
namespace {

struct Conv2d {
  int64_t n, c, h, w;          // input
  int64_t m, kh, kw;           // output channels, kernel
  int64_t group;
  int64_t sh, sw, dh, dw;      // strides, dilations
  int64_t pt, pl, pb, pr;      // pads
  int64_t oh, ow;              // output
};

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
  if (!transposed) {
    p->m = wshape[0];
    if (p->c != wshape[1] * p->group || p->m % p->group != 0) return Fail(node.op + ": channels do not match the weights");
    p->oh = (p->h + p->pt + p->pb - (p->dh * (p->kh - 1) + 1)) / p->sh + 1;
    p->ow = (p->w + p->pl + p->pr - (p->dw * (p->kw - 1) + 1)) / p->sw + 1;
  } else {
    if (p->group != 1 || wshape[0] != p->c) return Fail(node.op + ": only ungrouped transposed convolutions");
    p->m = wshape[1];
    auto op = node.Ints("output_padding");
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

void Depthwise(const float* x, const float* w, const float* bias, const Conv2d& p, float* y) {
  for (int64_t c = 0; c < p.c; ++c) {
    const float* plane = x + c * p.h * p.w;
    const float* k = w + c * p.kh * p.kw;
    float* out = y + c * p.oh * p.ow;
    float b = bias ? bias[c] : 0.f;
    // Output row outermost: the row stays in cache across every tap.
    for (int64_t oy = 0; oy < p.oh; ++oy) {
      float* __restrict dst = out + oy * p.ow;
      std::fill(dst, dst + p.ow, b);
      for (int64_t ky = 0; ky < p.kh; ++ky) {
        int64_t iy = oy * p.sh - p.pt + ky * p.dh;
        if (iy < 0 || iy >= p.h) continue;
        const float* __restrict src = plane + iy * p.w;
        for (int64_t kx = 0; kx < p.kw; ++kx) {
          float kv = k[ky * p.kw + kx];
          int64_t x0 = p.pl - kx * p.dw;   // ox with ix = 0 satisfies ox*sw = x0
          int64_t lo = x0 <= 0 ? 0 : (x0 + p.sw - 1) / p.sw;
          int64_t hi = p.w - 1 + x0 < 0 ? 0 : std::min(p.ow, (p.w - 1 + x0) / p.sw + 1);
          if (p.sw == 1) {
            for (int64_t ox = lo; ox < hi; ++ox) dst[ox] += kv * src[ox - x0];
          } else {
            for (int64_t ox = lo; ox < hi; ++ox) dst[ox] += kv * src[ox * p.sw - x0];
          }
        }
      }
    }
  }
}

Status ConvKernel(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 2); !e.ok()) return e;
  Conv2d p;
  if (auto e = ReadConv(node, in[0]->shape, in[1]->shape, false, &p); !e.ok()) return e;
  const float* bias = in.size() > 2 && in[2] ? in[2]->f : nullptr;
  if (bias && in[2]->count() != p.m) return Fail("Conv: bias size");
  float* y = arena.Floats(out[0], {p.n, p.m, p.oh, p.ow});
  const float* w = in[1]->f;
  int64_t cg = p.c / p.group, mg = p.m / p.group, k = cg * p.kh * p.kw, spatial = p.oh * p.ow;
  for (int64_t b = 0; b < p.n; ++b) {
    const float* x = in[0]->f + b * p.c * p.h * p.w;
    float* yb = y + b * p.m * spatial;
    if (p.group == p.c && p.m == p.c) {
      Depthwise(x, w, bias, p, yb);
      continue;
    }
    bool pointwise = p.kh == 1 && p.kw == 1 && p.sh == 1 && p.sw == 1 && p.pt == 0 && p.pl == 0 && p.pb == 0 && p.pr == 0;
    // Bands of output rows keep the column matrix near cache size.
    int64_t rows = pointwise ? p.oh : std::max<int64_t>(1, std::min<int64_t>(p.oh, (int64_t{1} << 18) / std::max<int64_t>(1, k * p.ow)));
    for (int64_t g = 0; g < p.group; ++g) {
      float* yg = yb + g * mg * spatial;
      if (bias) {
        for (int64_t o = 0; o < mg; ++o) std::fill(yg + o * spatial, yg + (o + 1) * spatial, bias[g * mg + o]);
      }
      for (int64_t oy0 = 0; oy0 < p.oh; oy0 += rows) {
        int64_t oy1 = std::min(p.oh, oy0 + rows), band = (oy1 - oy0) * p.ow;
        const float* col = x + g * cg * p.h * p.w;
        if (!pointwise) {
          float* scratch = Scratch(static_cast<size_t>(k * band));
          Im2Col(col, p, cg, oy0, oy1, scratch);
          col = scratch;
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(mg), static_cast<int>(band),
                    static_cast<int>(k), 1.f, w + g * mg * k, static_cast<int>(k), col,
                    static_cast<int>(pointwise ? spatial : band), bias ? 1.f : 0.f, yg + oy0 * p.ow,
                    static_cast<int>(spatial));
      }
    }
  }
  return Status::Ok();
}

Status ConvTransposeKernel(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 2); !e.ok()) return e;
  Conv2d p;
  if (auto e = ReadConv(node, in[0]->shape, in[1]->shape, true, &p); !e.ok()) return e;
  const float* bias = in.size() > 2 && in[2] ? in[2]->f : nullptr;
  float* y = arena.Floats(out[0], {p.n, p.m, p.oh, p.ow});
  int64_t rows = p.m * p.kh * p.kw, spatial = p.h * p.w;
  float* col = Scratch(static_cast<size_t>(rows * spatial));
  for (int64_t b = 0; b < p.n; ++b) {
    // col[m*kh*kw, h*w] = W^T [m*kh*kw, c] x X [c, h*w]
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(spatial),
                static_cast<int>(p.c), 1.f, in[1]->f, static_cast<int>(rows), in[0]->f + b * p.c * spatial,
                static_cast<int>(spatial), 0.f, col, static_cast<int>(spatial));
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
  int64_t batches = Count(batch_a);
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
