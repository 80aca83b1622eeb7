// Pooling and resizing over 2-D pictures laid out N, C, H, W.
#include <algorithm>
#include <cmath>

#include "ops.h"

namespace QUESSA::detail {
namespace {

// Serves both max and average pooling: the flag picks the starting value, the way values are
// combined and whether a division follows.
Status Pool(const Node& node, const Inputs& in, const Outputs& out, Arena& arena, bool max) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  if (s.size() != 4) return Fail(node.op + ": only 2-D pooling");
  auto k = node.Ints("kernel_shape"), st = node.Ints("strides"), pa = node.Ints("pads");
  if (k.size() != 2) return Fail(node.op + ": kernel_shape missing");
  if (node.Str("auto_pad", "NOTSET") != "NOTSET") return Fail(node.op + ": auto_pad unsupported");
  int64_t sh = st.size() == 2 ? st[0] : 1, sw = st.size() == 2 ? st[1] : 1;
  int64_t pt = 0, pl = 0, pb = 0, pr = 0;
  // Pads come as top, left, bottom, right: both leading sides first, then both trailing ones.
  if (pa.size() == 4) pt = pa[0], pl = pa[1], pb = pa[2], pr = pa[3];
  if (k[0] <= 0 || k[1] <= 0 || sh <= 0 || sw <= 0) return Fail(node.op + ": bad attributes");
  bool ceil_mode = node.Int("ceil_mode", 0) != 0;
  bool include_pad = node.Int("count_include_pad", 0) != 0;
  auto extent = [&](int64_t size, int64_t kk, int64_t stride, int64_t begin, int64_t end) {
    // Divides in double so that floor sees the fraction: size 2, kernel 5 and stride 4 give -0.75,
    // hence 0 outputs, where integer division would truncate to 0 and report 1. Size 6, kernel 3
    // and stride 2 give 1.5, so 2 outputs, or 3 with ceil_mode.
    double v = double(size + begin + end - kk) / double(stride);
    int64_t o = (ceil_mode ? static_cast<int64_t>(std::ceil(v)) : static_cast<int64_t>(std::floor(v))) + 1;
    // A rounded-up window must still start inside the picture or its leading pad.
    if (ceil_mode && (o - 1) * stride >= size + begin) --o;
    return o;
  };
  int64_t h = s[2], w = s[3];
  int64_t oh = extent(h, k[0], sh, pt, pb), ow = extent(w, k[1], sw, pl, pr);
  if (oh <= 0 || ow <= 0) return Fail(node.op + ": output would be empty");
  float* y = arena.Floats(out[0], {s[0], s[1], oh, ow});
  if (y == nullptr) return Status::Ok();  // too large: the executor says so
  for (int64_t p = 0; p < s[0] * s[1]; ++p) {
    const float* x = in[0]->f + p * h * w;
    float* dst = y + p * oh * ow;
    for (int64_t oy = 0; oy < oh; ++oy) {
      // Window bounds are in picture coordinates, so they start negative inside the leading pad.
      // The end is cut at the trailing pad, which keeps the overhang of a rounded-up window out of
      // the area.
      int64_t y0 = oy * sh - pt, y1 = std::min(y0 + k[0], h + pb);
      for (int64_t ox = 0; ox < ow; ++ox) {
        int64_t x0 = ox * sw - pl, x1 = std::min(x0 + k[1], w + pr);
        int64_t area = (y1 - y0) * (x1 - x0);
        // The second pair of bounds holds the real pixels alone; padding has no storage and must
        // not be read.
        int64_t ya = std::max<int64_t>(y0, 0), yb = std::min(y1, h);
        int64_t xa = std::max<int64_t>(x0, 0), xb = std::min(x1, w);
        // Starting at minus infinity means padding can never win a maximum, even when every real
        // value is negative.
        float acc = max ? -INFINITY : 0.f;
        for (int64_t yy = ya; yy < yb; ++yy) {
          for (int64_t xx = xa; xx < xb; ++xx) {
            float v = x[yy * w + xx];
            acc = max ? std::max(acc, v) : acc + v;
          }
        }
        if (!max) {
          // For a 3x3 window at a corner with pads of 1, the area is 9 but 4 pixels are real, so
          // the sum is divided by 9 with count_include_pad and by 4 without. A window with no real
          // pixels yields 0 instead of dividing by zero.
          int64_t n = include_pad ? area : (yb - ya) * (xb - xa);
          acc = n > 0 ? acc / float(n) : 0.f;
        }
        dst[oy * ow + ox] = acc;
      }
    }
  }
  return Status::Ok();
}

Status MaxPool(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // Pool fills the first output alone, so a node that also asks for indices is refused.
  if (out.size() > 1) return Fail("MaxPool: indices output unsupported");
  return Pool(n, in, out, a, true);
}
Status AveragePool(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  return Pool(n, in, out, a, false);
}

Status GlobalAveragePool(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  if (s.size() < 3) return Fail("GlobalAveragePool: rank below 3");
  // The lower limit of 1 avoids dividing by zero when there are no batches or channels; the loop
  // below then does not run.
  int64_t planes = s[0] * s[1], inner = Count(s) / std::max<int64_t>(planes, 1);
  Shape shape(s.size(), 1);
  shape[0] = s[0], shape[1] = s[1];
  float* y = arena.Floats(out[0], shape);
  for (int64_t p = 0; p < planes; ++p) {
    // Eight sums in turn, so that the additions do not wait on each other.
    const float* x = in[0]->f + p * inner;
    double part[8] = {};
    int64_t k = 0;
    for (; k + 8 <= inner; k += 8) {
      for (int j = 0; j < 8; ++j) part[j] += x[k + j];
    }
    double sum = 0;
    // Picks up what the blocks of eight left over: for a 7x7 plane, six blocks cover 48 values and
    // one remains. The eight partial sums are added afterwards.
    for (; k < inner; ++k) sum += x[k];
    for (double v : part) sum += v;
    y[p] = static_cast<float>(sum / double(inner));
  }
  return Status::Ok();
}

// Source coordinate of output index o along one axis.
float SourceCoord(const std::string& mode, int64_t o, float scale, int64_t in_size, int64_t out_size) {
  // Doubling a row of 2 to 4 gives 0, 0.5, 1, 1.5 here, 0, 1/3, 2/3, 1 for align_corners, and
  // -0.25, 0.25, 0.75, 1.25 for half_pixel. Results can fall outside the source, so the caller has
  // to clamp them.
  if (mode == "asymmetric") return float(o) / scale;
  // A single output has no span to divide by, so it maps to the first pixel.
  if (mode == "align_corners") return out_size > 1 ? float(o) * float(in_size - 1) / float(out_size - 1) : 0.f;
  if (mode == "pytorch_half_pixel") return out_size > 1 ? (float(o) + 0.5f) / scale - 0.5f : 0.f;
  return (float(o) + 0.5f) / scale - 0.5f;  // half_pixel
}

int64_t Nearest(const std::string& mode, float v) {
  if (mode == "floor") return static_cast<int64_t>(std::floor(v));
  if (mode == "ceil") return static_cast<int64_t>(std::ceil(v));
  if (mode == "round_prefer_ceil") return static_cast<int64_t>(std::floor(v + 0.5f));
  // Exact halves go down, so 1.5 becomes 1; they are handled apart because std::round would move
  // 1.5 to 2. A mode string not matched above ends up here too.
  return v - std::floor(v) == 0.5f ? static_cast<int64_t>(std::floor(v)) : static_cast<int64_t>(std::round(v));
}

// The inputs are (X, scales) at operator set 10 and (X, roi, scales, sizes)
// from 11: each version's kernel names where scales and sizes are.
Status Resize(const Node& node, const Inputs& in, const Outputs& out, Arena& arena, const Value* scales,
              const Value* sizes) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  if (s.size() != 4) return Fail("Resize: only 4-D inputs");
  Shape shape = s;
  float fy = 1, fx = 1;
  // Four sizes take precedence over scales, and the factors are then derived from them. A sizes
  // input with another count is passed over in favour of scales.
  if (sizes && sizes->count() == 4) {
    for (int k = 0; k < 4; ++k) shape[k] = sizes->is_int ? sizes->i[k] : static_cast<int64_t>(sizes->f[k]);
    fy = float(shape[2]) / float(s[2]), fx = float(shape[3]) / float(s[3]);
  } else if (scales && scales->count() == 4 && !scales->is_int) {
    // The size is rounded down but the given factor is kept for the coordinates: 5 rows at 1.5
    // make 7 rows, still mapped with 1.5 and not 7/5.
    for (int k = 0; k < 4; ++k) shape[k] = static_cast<int64_t>(std::floor(float(s[k]) * scales->f[k]));
    fy = scales->f[2], fx = scales->f[3];
  } else {
    return Fail("Resize: needs four scales or sizes");
  }
  // The loops below walk the same planes in source and output, so batch and channel counts must
  // match.
  if (shape[0] != s[0] || shape[1] != s[1]) return Fail("Resize: only the two spatial axes");
  // Checked before the tables are allocated, since their lengths come straight from these sizes. A
  // side may be at most 32768.
  if (shape[2] <= 0 || shape[3] <= 0 || shape[2] > (1 << 15) || shape[3] > (1 << 15)) return Fail("Resize: bad output size");
  std::string mode = node.Str("mode", "nearest");
  std::string coord = node.Str("coordinate_transformation_mode", "half_pixel");
  std::string nearest = node.Str("nearest_mode", "round_prefer_floor");
  if (coord == "tf_crop_and_resize" || (mode != "nearest" && mode != "linear")) return Fail("Resize: mode " + mode + "/" + coord);
  int64_t h = s[2], w = s[3], oh = shape[2], ow = shape[3];
  float* y = arena.Floats(out[0], shape);
  if (y == nullptr) return Status::Ok();  // too large: the executor says so
  std::vector<int64_t> x0(ow), x1(ow), y0(oh), y1(oh);
  std::vector<float> wx(ow), wy(oh);
  // Works out, once per axis, the two source indices and the blend weight of every output
  // position, so the pixel loops need no coordinate arithmetic.
  auto axis = [&](int64_t n, int64_t size, int64_t out_size, float f, std::vector<int64_t>& a, std::vector<int64_t>& b,
                  std::vector<float>& wt) {
    for (int64_t o = 0; o < n; ++o) {
      float c = SourceCoord(coord, o, f, size, out_size);
      if (mode == "nearest") {
        a[o] = b[o] = std::clamp<int64_t>(Nearest(nearest, c), 0, size - 1);
        wt[o] = 0;
      } else {
        // Raising negative coordinates to 0 makes the cast below act as floor and keeps the weight
        // from going negative.
        c = std::max(c, 0.f);
        int64_t lo = std::min<int64_t>(static_cast<int64_t>(c), size - 1);
        a[o] = lo, b[o] = std::min<int64_t>(lo + 1, size - 1);
        // With size 2, coordinate 0.75 blends pixels 0 and 1 with weight 0.75. At 1.25 both
        // indices are the last pixel and the weight is 0, so the edge value is repeated.
        wt[o] = lo == size - 1 ? 0.f : c - float(lo);
      }
    }
  };
  axis(oh, h, oh, fy, y0, y1, wy);
  axis(ow, w, ow, fx, x0, x1, wx);
  if (mode == "nearest") {
    // Each output row is its source row's values picked by column; the rows
    // an upscale repeats are copied.
    for (int64_t p = 0; p < s[0] * s[1]; ++p) {
      const float* src = in[0]->f + p * h * w;
      float* dst = y + p * oh * ow;
      for (int64_t oy = 0; oy < oh; ++oy) {
        float* row = dst + oy * ow;
        // Rows are filled top to bottom, so the previous one is already complete when it is
        // copied.
        if (oy > 0 && y0[oy] == y0[oy - 1]) {
          std::copy_n(row - ow, ow, row);
          continue;
        }
        const float* from = src + y0[oy] * w;
        for (int64_t ox = 0; ox < ow; ++ox) row[ox] = from[x0[ox]];
      }
    }
    return Status::Ok();
  }
  for (int64_t p = 0; p < s[0] * s[1]; ++p) {
    const float* src = in[0]->f + p * h * w;
    float* dst = y + p * oh * ow;
    for (int64_t oy = 0; oy < oh; ++oy) {
      const float* ra = src + y0[oy] * w;
      const float* rb = src + y1[oy] * w;
      float b = wy[oy];
      for (int64_t ox = 0; ox < ow; ++ox) {
        // Blends along the two source rows first, then between them. With 10 and 20 above, 30 and
        // 40 below, wx 0.25 and b 0.5, top is 12.5, bot is 32.5 and the result 22.5.
        float top = ra[x0[ox]] + (ra[x1[ox]] - ra[x0[ox]]) * wx[ox];
        float bot = rb[x0[ox]] + (rb[x1[ox]] - rb[x0[ox]]) * wx[ox];
        dst[oy * ow + ox] = top + (bot - top) * b;
      }
    }
  }
  return Status::Ok();
}

Status Resize10(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  return Resize(n, in, out, a, in.size() > 1 ? in[1] : nullptr, nullptr);
}
Status Resize11(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // An input the node leaves out is passed as null, which Resize takes as not given; it fails if
  // neither scales nor sizes can be used.
  return Resize(n, in, out, a, in.size() > 2 ? in[2] : nullptr, in.size() > 3 ? in[3] : nullptr);
}

}  // namespace

// Resize is split at 11 because its inputs moved: the kernel for set 10 would read the roi input
// as scales.
std::vector<KernelDef> PoolKernels() {
  return {{"MaxPool", 1, kNoLaterVersion, MaxPool},
          {"AveragePool", 1, kNoLaterVersion, AveragePool},
          {"GlobalAveragePool", 1, kNoLaterVersion, GlobalAveragePool},
          {"Resize", 10, 10, Resize10},
          {"Resize", 11, kNoLaterVersion, Resize11}};
}

}  // namespace QUESSA::detail
