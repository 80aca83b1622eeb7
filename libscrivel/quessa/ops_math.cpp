// Element-wise arithmetic with numpy broadcasting, activations, normalisation,
// reductions and softmax.
#include <algorithm>
#include <cmath>
#include <functional>

#include "ops.h"
#include "vector_math.h"

namespace QUESSA::detail {
namespace {

// Output shape and per-dimension strides of a and b (0 where broadcast).
bool Broadcast(const Shape& a, const Shape& b, Shape* out, Shape* sa, Shape* sb) {
  // Shapes line up at their last axis, and missing leading axes count as 1. For a = {3,1} and b =
  // {2,1,4} the result is out = {2,3,4}, sa = {0,1,0}, sb = {4,0,1}.
  size_t rank = std::max(a.size(), b.size());
  out->assign(rank, 1);
  sa->assign(rank, 0);
  sb->assign(rank, 0);
  int64_t stride_a = 1, stride_b = 1;
  for (size_t k = rank; k-- > 0;) {
    // For a leading axis the shorter shape lacks, this unsigned subtraction wraps around. The size
    // test on the next two lines must therefore come before the index is used.
    size_t ia = k + a.size() - rank, ib = k + b.size() - rank;
    int64_t da = k + a.size() >= rank ? a[ia] : 1;
    int64_t db = k + b.size() >= rank ? b[ib] : 1;
    if (da != db && da != 1 && db != 1) return false;
    (*out)[k] = std::max(da, db);
    // A zero-length axis against a 1 has to stay empty, where the maximum above would give 1 and
    // make the kernel read an element that does not exist.
    if (da == 0 || db == 0) (*out)[k] = 0;
    (*sa)[k] = da == 1 ? 0 : stride_a;
    (*sb)[k] = db == 1 ? 0 : stride_b;
    stride_a *= da;
    stride_b *= db;
  }
  return true;
}

// Walks the output one innermost row at a time, with oa and ob as the offsets where the current
// row starts in a and b. The strides must come from Broadcast, and y must not overlap either input
// because of __restrict.
template <typename T, typename F>
void ApplyBroadcast(const T* __restrict a, const T* __restrict b, T* __restrict y, const Shape& out, const Shape& sa, const Shape& sb, F f) {
  int64_t total = Count(out);
  if (total == 0) return;
  size_t rank = out.size();
  // Two scalars have no last axis, so out[rank - 1] below would be out of range.
  if (rank == 0) {
    y[0] = f(a[0], b[0]);
    return;
  }
  int64_t inner = out[rank - 1], ia = sa[rank - 1], ib = sb[rank - 1];
  std::vector<int64_t> idx(rank, 0);
  int64_t oa = 0, ob = 0;
  for (int64_t done = 0; done < total; done += inner) {
    T* __restrict dst = y + done;
    // Broadcast gives the last axis a stride of 0 or 1, so the first three branches cover
    // contiguous rows and a repeated scalar with plain loops the compiler can vectorise. The
    // general form is left for the case where both strides are 0, a row of one element.
    if (ia == 1 && ib == 1) {
      for (int64_t x = 0; x < inner; ++x) dst[x] = f(a[oa + x], b[ob + x]);
    } else if (ia == 1) {
      T vb = b[ob];
      for (int64_t x = 0; x < inner; ++x) dst[x] = f(a[oa + x], vb);
    } else if (ib == 1) {
      T va = a[oa];
      for (int64_t x = 0; x < inner; ++x) dst[x] = f(va, b[ob + x]);
    } else {
      for (int64_t x = 0; x < inner; ++x) dst[x] = f(a[oa + x * ia], b[ob + x * ib]);
    }
    // Steps the outer axes like an odometer, from the second last to the first. An axis that
    // reaches its end takes back its whole travel and carries to the next one. With the shapes
    // traced at Broadcast, (oa, ob) runs (0,0), (1,0), (2,0), (0,4), (1,4), (2,4).
    for (size_t k = rank - 1; k-- > 0;) {
      oa += sa[k];
      ob += sb[k];
      if (++idx[k] < out[k]) break;
      oa -= sa[k] * out[k];
      ob -= sb[k] * out[k];
      idx[k] = 0;
    }
  }
}

// Shared body of the two-operand kernels: it checks inputs, works out the broadcast shape, then
// picks the integer or the float path. f is a generic lambda because the integer path calls it
// with doubles and the float path with floats.
template <typename F>
Status Binary(const Node& node, const Inputs& in, const Outputs& out, Arena& arena, F f) {
  if (auto e = NeedInputs(node, in, 2); !e.ok()) return e;
  Shape shape, sa, sb;
  if (!Broadcast(in[0]->shape, in[1]->shape, &shape, &sa, &sb)) {
    return Fail(node.op + ": cannot broadcast " + ShapeText(in[0]->shape) + " with " + ShapeText(in[1]->shape));
  }
  // One flag chooses the storage read for both operands, so they have to agree on it.
  if (in[0]->is_int != in[1]->is_int) return Fail(node.op + ": mixed element types");
  if (in[0]->is_int) {
    Value* v = out[0];
    v->is_int = true;
    v->shape = shape;
    v->i.assign(static_cast<size_t>(Count(shape)), 0);
    // Integers are computed in double and cast back, which truncates toward zero: Div of -7 by 2
    // gives -3.5 and stores -3.
    ApplyBroadcast<int64_t>(in[0]->i.data(), in[1]->i.data(), v->i.data(), shape, sa, sb,
                            [&](int64_t x, int64_t y) { return static_cast<int64_t>(f(double(x), double(y))); });
    return Status::Ok();
  }
  float* y = arena.Floats(out[0], shape);
  if (y == nullptr) return Status::Ok();  // too large: the executor says so
  ApplyBroadcast<float>(in[0]->f, in[1]->f, y, shape, sa, sb, [&](float x, float z) { return float(f(x, z)); });
  return Status::Ok();
}

Status Add(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  return Binary(n, in, out, a, [](auto x, auto y) { return x + y; });
}
Status Sub(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  return Binary(n, in, out, a, [](auto x, auto y) { return x - y; });
}
Status Mul(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  return Binary(n, in, out, a, [](auto x, auto y) { return x * y; });
}
Status Div(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // Zero divisors are looked for before any output is written, since the double quotient would be
  // infinite or NaN and casting that to int64_t is undefined. Float division skips the scan and
  // follows IEEE rules, giving infinity or NaN.
  if (in.size() == 2 && in[0] && in[0]->is_int) {
    for (int64_t d : in[1]->i) {
      if (d == 0) return Fail("Div: integer division by zero");
    }
  }
  return Binary(n, in, out, a, [](auto x, auto y) { return x / y; });
}
Status Pow(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // Squares dominate (variance of layer norms): keep them exact and cheap.
  if (in.size() == 2 && in[1] && !in[1]->is_int && in[1]->count() == 1 && in[1]->f[0] == 2.f) {
    return Binary(n, in, out, a, [](auto x, auto) { return x * x; });
  }
  return Binary(n, in, out, a, [](auto x, auto y) { return std::pow(x, y); });
}

// Shared body of the element-wise kernels with one float operand; the output keeps the input's
// shape and f sees one value at a time.
template <typename F>
Status Unary(const Node& node, const Inputs& in, const Outputs& out, Arena& arena, F f) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  if (in[0]->is_int) return Fail(node.op + ": integer input unsupported");
  int64_t n = in[0]->count();
  const float* x = in[0]->f;
  float* y = arena.Floats(out[0], in[0]->shape);
  for (int64_t k = 0; k < n; ++k) y[k] = f(x[k]);
  return Status::Ok();
}

Status Sqrt(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  return Unary(n, in, out, a, [](float x) { return std::sqrt(x); });
}
Status Relu(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // A NaN fails the comparison and so comes out as 0.
  return Unary(n, in, out, a, [](float x) { return x > 0.f ? x : 0.f; });
}
Status Sigmoid(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // For a very negative x the exponential overflows to infinity and the quotient becomes 0, the
  // right limit.
  return Unary(n, in, out, a, [](float x) { return 1.f / (1.f + std::exp(-x)); });
}
Status HardSigmoid(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  float alpha = n.Float("alpha", 0.2f), beta = n.Float("beta", 0.5f);
  // With the defaults the ramp is 0 up to x = -2.5, 0.7 at x = 1, and 1 from x = 2.5 on.
  return Unary(n, in, out, a, [=](float x) { return std::clamp(alpha * x + beta, 0.f, 1.f); });
}
Status HardSwish(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // Zero for x at or below -3, about x itself from 3 on, and a smooth bend between: x = 1 gives 1
  // * 4 / 6, about 0.667.
  return Unary(n, in, out, a, [](float x) { return x * std::min(std::max(x + 3.f, 0.f), 6.f) / 6.f; });
}
Status ClipTo(const Node& n, const Inputs& in, const Outputs& out, Arena& a, float lo, float hi) {
  // The upper bound is applied last, so hi wins if lo is greater than hi. std::clamp would be
  // undefined for such bounds.
  return Unary(n, in, out, a, [=](float x) { return std::min(std::max(x, lo), hi); });
}
// Up to operator set 10 the bounds are attributes.
Status Clip1(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  return ClipTo(n, in, out, a, n.Float("min", -INFINITY), n.Float("max", INFINITY));
}
// From 11 they are optional inputs.
Status Clip11(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // A bound that is absent or null keeps its infinity, which leaves that side open.
  float lo = -INFINITY, hi = INFINITY;
  if (in.size() > 1 && in[1]) {
    if (in[1]->count() < 1) return Fail("Clip: empty bound");
    lo = in[1]->is_int ? float(in[1]->i.at(0)) : in[1]->f[0];
  }
  if (in.size() > 2 && in[2]) {
    if (in[2]->count() < 1) return Fail("Clip: empty bound");
    hi = in[2]->is_int ? float(in[2]->i.at(0)) : in[2]->f[0];
  }
  return ClipTo(n, in, out, a, lo, hi);
}

Status BatchNorm(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 5); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  if (s.size() < 2) return Fail("BatchNormalization: rank below 2");
  int64_t c = s[1], inner = Count(s) / (s[0] * c);
  // Inputs 1 to 4 are indexed by channel below, so a shorter one would be read past its end.
  for (int k = 1; k < 5; ++k) {
    if (in[k]->count() != c) return Fail("BatchNormalization: parameter size");
  }
  float eps = node.Float("epsilon", 1e-5f);
  float* y = arena.Floats(out[0], s);
  const float* x = in[0]->f;
  for (int64_t b = 0; b < s[0]; ++b) {
    for (int64_t ch = 0; ch < c; ++ch) {
      // Folds normalising and rescaling into one multiply and one add per element, using the mean
      // and variance given as inputs 3 and 4. Ignoring eps, scale 2, bias 1, mean 3 and variance 4
      // give a factor of 1 and a shift of -2, so x = 5 becomes 3, the same as (5 - 3) / 2 * 2 + 1.
      // eps keeps a zero variance from dividing by zero.
      float scale = in[1]->f[ch] / std::sqrt(in[4]->f[ch] + eps);
      float shift = in[2]->f[ch] - in[3]->f[ch] * scale;
      int64_t off = (b * c + ch) * inner;
      for (int64_t k = 0; k < inner; ++k) y[off + k] = x[off + k] * scale + shift;
    }
  }
  return Status::Ok();
}

// Splits shape at [first, last] into outer, middle and inner counts.
void Split(const Shape& s, int64_t first, int64_t last, int64_t* outer, int64_t* mid, int64_t* inner) {
  *outer = *mid = *inner = 1;
  // {2,3,4,5} split at [1, 2] gives outer 2, middle 12 and inner 5. Element (o, m, i) then lies at
  // (o * mid + m) * inner + i, the indexing the callers rely on. A part with no axes counts as 1.
  for (int64_t k = 0; k < static_cast<int64_t>(s.size()); ++k) {
    (k < first ? *outer : k <= last ? *mid : *inner) *= s[k];
  }
}

Status ReduceMean(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  std::vector<int64_t> axes = node.Ints("axes");
  if (axes.empty()) {
    for (size_t k = 0; k < s.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  }
  for (auto& a : axes) a = NormAxis(a, s.size());
  // Sorting lets the first and last entries stand for the whole range in the checks below.
  std::sort(axes.begin(), axes.end());
  // Split can describe a single run of axes. {2,3} spans two axes with two entries and passes,
  // while {1,3} spans three and is refused.
  if (axes.front() < 0 || axes.back() >= static_cast<int64_t>(s.size()) ||
      axes.back() - axes.front() + 1 != static_cast<int64_t>(axes.size())) {
    return Fail("ReduceMean: only adjacent axes");
  }
  int64_t outer, mid, inner;
  Split(s, axes.front(), axes.back(), &outer, &mid, &inner);
  Shape shape;
  // Reducing axes 2 and 3 of {2,3,4,5} gives {2,3,1,1} with keepdims and {2,3} without. The
  // element count is the same, so the loop below need not know which was chosen.
  bool keep = node.Int("keepdims", 1) != 0;
  for (int64_t k = 0; k < static_cast<int64_t>(s.size()); ++k) {
    if (k < axes.front() || k > axes.back()) shape.push_back(s[k]);
    else if (keep) shape.push_back(1);
  }
  float* y = arena.Floats(out[0], shape);
  const float* x = in[0]->f;
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      // Summing in double keeps small terms that a long float sum would round away.
      double sum = 0;
      for (int64_t m = 0; m < mid; ++m) sum += x[(o * mid + m) * inner + i];
      y[o * inner + i] = static_cast<float>(sum / double(mid));
    }
  }
  return Status::Ok();
}

Status Softmax(const Node& node, const Inputs& in, const Outputs& out, Arena& arena, int64_t opset) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  int64_t axis = NormAxis(node.Int("axis", opset >= 13 ? -1 : 1), s.size());
  if (axis < 0 || axis >= static_cast<int64_t>(s.size())) return Fail("Softmax: bad axis");
  int64_t outer, mid, inner;
  // Before opset 13 the input is seen as 2-D, split at the axis.
  if (opset < 13) {
    // For {2,3,4} and axis 1 this gives two rows of 12 values with inner 1, so everything from the
    // axis on sums to 1 together.
    Split(s, axis, static_cast<int64_t>(s.size()) - 1, &outer, &mid, &inner);
  } else {
    // The same shape and axis here give outer 2, middle 3 and inner 4: eight separate groups of
    // three values, spaced 4 apart.
    Split(s, axis, axis, &outer, &mid, &inner);
  }
  float* y = arena.Floats(out[0], s);
  const float* x = in[0]->f;
  // The vector routine is handed a row count and a row length but no stride, so it is used just
  // where the values of a group are adjacent.
  if (inner == 1 && arena.isa() == Isa::kAvx512) {
    SoftmaxRowsAvx512(x, y, outer, mid);
    return Status::Ok();
  }
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      const float* src = x + o * mid * inner + i;
      float* dst = y + o * mid * inner + i;
      float mx = -INFINITY;
      // Subtracting the maximum leaves the result unchanged but makes the largest exponent 0, so
      // exp cannot overflow. For {1000, 1001} the terms are 0.368 and 1, giving 0.269 and 0.731,
      // where exp(1000) would be infinite in float.
      for (int64_t m = 0; m < mid; ++m) mx = std::max(mx, src[m * inner]);
      float sum = 0;
      for (int64_t m = 0; m < mid; ++m) sum += dst[m * inner] = std::exp(src[m * inner] - mx);
      // Needs a second pass because the sum is not known until every term has been written.
      for (int64_t m = 0; m < mid; ++m) dst[m * inner] /= sum;
    }
  }
  return Status::Ok();
}

// These two wrappers fix the opset argument, giving Softmax the same four-parameter form as the
// other kernels in the table.
Status Softmax1(const Node& n, const Inputs& in, const Outputs& out, Arena& a) { return Softmax(n, in, out, a, 1); }
Status Softmax13(const Node& n, const Inputs& in, const Outputs& out, Arena& a) { return Softmax(n, in, out, a, 13); }

}  // namespace

// Entries hold the operator name, the first and last operator set served, and the function. Where
// a name appears twice, as with Clip and Softmax, the ranges must not overlap, or the choice of
// kernel would be ambiguous.
std::vector<KernelDef> MathKernels() {
  constexpr int64_t kLatest = kNoLaterVersion;
  return {
      // Multidirectional broadcasting from 7 (before, a `broadcast` attribute).
      {"Add", 7, kLatest, Add},
      {"Sub", 7, kLatest, Sub},
      {"Mul", 7, kLatest, Mul},
      {"Div", 7, kLatest, Div},
      {"Pow", 7, kLatest, Pow},
      {"Sqrt", 1, kLatest, Sqrt},
      {"Relu", 1, kLatest, Relu},
      {"Sigmoid", 1, kLatest, Sigmoid},
      {"HardSigmoid", 1, kLatest, HardSigmoid},
      // Also the node the loader fuses from x * clip(x + 3, 0, 6) / 6, at any set.
      {"HardSwish", 1, kLatest, HardSwish},
      {"Clip", 1, 10, Clip1},
      {"Clip", 11, kLatest, Clip11},
      {"BatchNormalization", 1, kLatest, BatchNorm},
      // From 18 the axes are an input, which this kernel does not read.
      {"ReduceMean", 1, 17, ReduceMean},
      // Up to 12 the input is seen as 2-D around the axis (default 1); from
      // 13 the axis alone is reduced (default -1).
      {"Softmax", 1, 12, Softmax1},
      {"Softmax", 13, kLatest, Softmax13},
  };
}

}  // namespace QUESSA::detail
