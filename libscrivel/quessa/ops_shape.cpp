// Operators that move data without arithmetic: shapes, reshapes, transposes,
// slices, concatenation, casts and constants. They also serve the small
// integer subgraphs that compute shapes, which the executor folds.
#include <algorithm>
#include <cstring>
#include <limits>

#include "ops.h"

namespace QUESSA::detail {
namespace {

// Copies in into out with a new shape, keeping the element type.
void CopyAs(const Value& in, Value* out, const Shape& shape, Arena& arena) {
  // Integer elements sit in the Value's own vector rather than the arena, so this branch is a
  // plain vector copy and has no size failure to report.
  if (in.is_int) {
    out->is_int = true;
    out->shape = shape;
    out->i = in.i;
    return;
  }
  float* y = arena.Floats(out, shape);
  if (y == nullptr) return;  // too large: the executor says so
  // The byte count comes from in, not from shape, so callers must pass a shape with the same
  // number of elements: Reshape compares the counts, Squeeze drops only sizes of 1, and ConstantOp
  // passes the tensor's own shape.
  std::memcpy(y, in.f, sizeof(float) * static_cast<size_t>(in.count()));
}

// Reads a value as a list of integers, so that shapes and bounds may arrive in either element
// type. A null pointer stands for an absent optional input and gives an empty list; floats lose
// their fraction toward zero (2.9 becomes 2).
std::vector<int64_t> Ints(const Value* v) {
  if (v == nullptr) return {};
  if (v->is_int) return v->i;
  std::vector<int64_t> out;
  for (int64_t k = 0; k < v->count(); ++k) out.push_back(static_cast<int64_t>(v->f[k]));
  return out;
}

// Resolves the target in place, then compares element counts. Input {2, 3, 4} with target {0, -1}:
// the 0 becomes 2, known is 2, and the -1 becomes 24 / 2 = 12, giving {2, 12}.
Status Reshape(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 2); !e.ok()) return e;
  std::vector<int64_t> target = Ints(in[1]);
  const Shape& s = in[0]->shape;
  int64_t known = 1, infer = -1;
  for (size_t k = 0; k < target.size(); ++k) {
    if (target[k] == 0) {
      if (k >= s.size()) return Fail("Reshape: 0 beyond the input's rank");
      // The copied size goes on through the tests below, so it is multiplied into known; otherwise
      // a -1 elsewhere would be inferred too large.
      target[k] = s[k];
    }
    if (target[k] == -1) {
      if (infer >= 0) return Fail("Reshape: two -1");
      infer = static_cast<int64_t>(k);
    } else if (target[k] < 0) {
      return Fail("Reshape: negative size");
    } else {
      known *= target[k];
    }
  }
  int64_t total = in[0]->count();
  if (infer >= 0) {
    // The zero test has to come first, since the remainder would divide by it. {2, 3} to {4, -1}
    // fails here because 6 % 4 is 2.
    if (known == 0 || total % known != 0) return Fail("Reshape: cannot infer -1 for " + ShapeText(s));
    target[infer] = total / known;
  }
  if (Count(target) != total) return Fail("Reshape: " + ShapeText(s) + " to " + ShapeText(target));
  CopyAs(*in[0], out[0], target, arena);
  return Status::Ok();
}

// The axes are an attribute up to operator set 12, an optional input from 13.
Status Squeeze(const Node& node, const Inputs& in, const Outputs& out, Arena& arena, std::vector<int64_t> axes) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  // The search below compares with k, which counts from 0, so axes counted from the end must be
  // converted first.
  for (auto& a : axes) a = NormAxis(a, s.size());
  Shape shape;
  for (int64_t k = 0; k < static_cast<int64_t>(s.size()); ++k) {
    bool listed = std::find(axes.begin(), axes.end(), k) != axes.end();
    if (listed && s[k] != 1) return Fail("Squeeze: axis of size " + std::to_string(s[k]));
    if (axes.empty() ? s[k] != 1 : !listed) shape.push_back(s[k]);
  }
  CopyAs(*in[0], out[0], shape, arena);
  return Status::Ok();
}

Status Squeeze1(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  return Squeeze(n, in, out, a, n.Ints("axes"));
}
Status Squeeze13(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // An absent second input becomes an empty list, which makes Squeeze drop every dimension of size
  // 1.
  return Squeeze(n, in, out, a, Ints(in.size() > 1 ? in[1] : nullptr));
}

// Output axis k is input axis perm[k]. The output is written in order while off follows the
// matching input position. {2, 3} with the default perm {1, 0} has in_stride {3, 1}, shape {3, 2}
// and step {1, 3}, so it reads x[0], x[3], x[1], x[4], x[2], x[5].
Status Transpose(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  size_t rank = s.size();
  std::vector<int64_t> perm = node.Ints("perm");
  if (perm.empty()) {
    for (size_t k = 0; k < rank; ++k) perm.push_back(static_cast<int64_t>(rank - 1 - k));
  }
  // The length must match before the loops index perm by k. Integers are refused because the copy
  // below reads only the float data.
  if (perm.size() != rank || in[0]->is_int) return Fail("Transpose: bad perm or element type");
  Shape shape(rank), in_stride(rank), step(rank);
  int64_t stride = 1;
  for (size_t k = rank; k-- > 0;) {
    in_stride[k] = stride;
    stride *= s[k];
  }
  for (size_t k = 0; k < rank; ++k) {
    if (perm[k] < 0 || perm[k] >= static_cast<int64_t>(rank)) return Fail("Transpose: bad perm");
    shape[k] = s[perm[k]];
    step[k] = in_stride[perm[k]];
  }
  float* y = arena.Floats(out[0], shape);
  const float* x = in[0]->f;
  int64_t total = Count(shape);
  if (total == 0) return Status::Ok();
  int64_t inner = shape[rank - 1], inner_step = step[rank - 1];
  std::vector<int64_t> idx(rank, 0);
  int64_t off = 0;
  for (int64_t done = 0; done < total; done += inner) {
    float* dst = y + done;
    for (int64_t k = 0; k < inner; ++k) dst[k] = x[off + k * inner_step];
    // Advances the outer indices like an odometer. The innermost one is left out, as the row copy
    // has just covered it. When an index reaches its size, its whole travel is taken back from off
    // and the next axis outward moves on by one.
    for (size_t k = rank - 1; k-- > 0;) {
      off += step[k];
      if (++idx[k] < shape[k]) break;
      off -= step[k] * shape[k];
      idx[k] = 0;
    }
  }
  return Status::Ok();
}

// The bounds of a slice, whichever way the operator set supplies them. Empty axes mean the leading
// ones in order, and empty steps mean 1 throughout.
struct SliceArgs {
  std::vector<int64_t> starts, ends, axes, steps;
};

Status Slice(const Node& node, const Inputs& in, const Outputs& out, Arena& arena, SliceArgs args) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  auto& [starts, ends, axes, steps] = args;
  if (axes.empty()) {
    for (size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  // The loop below indexes all four lists with the same k.
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
    return Fail("Slice: argument sizes differ");
  }
  size_t rank = s.size();
  // Axes that are not listed keep these defaults: from 0, step 1, full size.
  Shape begin(rank, 0), step(rank, 1), shape = s;
  for (size_t k = 0; k < starts.size(); ++k) {
    int64_t a = NormAxis(axes[k], rank);
    if (a < 0 || a >= static_cast<int64_t>(rank) || steps[k] == 0) return Fail("Slice: bad axis or step");
    int64_t dim = s[a], st = steps[k];
    auto clampi = [&](int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); };
    // A negative bound counts from the end, once; whatever is still out of range is clamped below.
    // With dim 5, a start of -2 becomes 3, and -9 becomes -4 and then 0.
    int64_t b = starts[k] < 0 ? starts[k] + dim : starts[k];
    int64_t e = ends[k] < 0 ? ends[k] + dim : ends[k];
    if (st > 0) {
      b = clampi(b, 0, dim), e = clampi(e, 0, dim);
      // Rounds up, so a last partial step still counts: 1 to 8 by 3 gives (7 + 2) / 3 = 3
      // elements, at 1, 4 and 7.
      shape[a] = e > b ? (e - b + st - 1) / st : 0;
    } else {
      // The end may be -1, one before the first element, or a backward slice could not include
      // element 0. With dim 5, start 4, end -9 and step -2, the end clamps to -1 and the size is
      // (5 + 2 - 1) / 2 = 3: elements 4, 2 and 0.
      b = clampi(b, 0, dim - 1), e = clampi(e, -1, dim - 1);
      shape[a] = b > e ? (b - e - st - 1) / -st : 0;
    }
    begin[a] = b, step[a] = st;
  }
  int64_t total = Count(shape);
  Shape in_stride(rank);
  int64_t stride = 1;
  for (size_t k = rank; k-- > 0;) {
    in_stride[k] = stride;
    stride *= s[k];
  }
  // Turns a flat output position into an input offset, peeling off indices from the innermost
  // axis. For input {3, 4}, begin {1, 0}, step {1, 2} and shape {2, 2}, position 3 gives 1 * 2 +
  // (1 + 1) * 4 = 10. It divides by each size, so call it only when total is not zero.
  auto source = [&](int64_t flat) {
    int64_t off = 0;
    for (size_t k = rank; k-- > 0;) {
      int64_t idx = flat % shape[k];
      flat /= shape[k];
      off += (begin[k] + idx * step[k]) * in_stride[k];
    }
    return off;
  };
  if (in[0]->is_int) {
    out[0]->is_int = true;
    out[0]->shape = shape;
    out[0]->i.resize(static_cast<size_t>(total));
    for (int64_t k = 0; k < total; ++k) out[0]->i[k] = in[0]->i[source(k)];
    return Status::Ok();
  }
  float* y = arena.Floats(out[0], shape);
  if (y == nullptr || total == 0) return Status::Ok();  // null: too large, the executor says so
  // Rows of the innermost dimension are contiguous when its step is 1.
  int64_t inner = shape[rank - 1];
  // source runs once per row; the rest of the row is reached by the innermost step, which may be
  // negative.
  for (int64_t k = 0; k < total; k += inner) {
    int64_t off = source(k);
    if (step[rank - 1] == 1) {
      std::memcpy(y + k, in[0]->f + off, sizeof(float) * static_cast<size_t>(inner));
    } else {
      for (int64_t x = 0; x < inner; ++x) y[k + x] = in[0]->f[off + x * step[rank - 1]];
    }
  }
  return Status::Ok();
}

// Up to operator set 9 the bounds are attributes (no steps).
Status Slice1(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  return Slice(n, in, out, a, {n.Ints("starts"), n.Ints("ends"), n.Ints("axes"), {}});
}
// From 10 they are inputs: starts, ends and the optional axes and steps.
Status Slice10(const Node& n, const Inputs& in, const Outputs& out, Arena& a) {
  // Slice itself asks only for the first input, so the starts and ends are checked here before
  // they are read.
  if (auto e = NeedInputs(n, in, 3); !e.ok()) return e;
  return Slice(n, in, out, a,
               {Ints(in[1]), Ints(in[2]), Ints(in.size() > 3 ? in[3] : nullptr), Ints(in.size() > 4 ? in[4] : nullptr)});
}

// Joins the inputs block by block: for each outer index, one run from every input in turn. {2, 3}
// and {2, 1} on axis 1 give outer 2, inner 1 and runs of 3 and 1, so each output row of 4 takes
// three values from the first and one from the second.
Status Concat(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (in.empty()) return Fail("Concat: no inputs");
  if (auto e = NeedInputs(node, in, in.size()); !e.ok()) return e;
  const Shape& s0 = in[0]->shape;
  int64_t axis = NormAxis(node.Int("axis", 0), s0.size());
  if (axis < 0 || axis >= static_cast<int64_t>(s0.size())) return Fail("Concat: bad axis");
  Shape shape = s0;
  // Starts from zero because the loop adds every input's size, the first one's included.
  shape[axis] = 0;
  for (const Value* v : in) {
    // Ranks are compared before the sizes are indexed. The element types must agree because in[0]
    // alone picks the branch that copies all the inputs.
    if (v->shape.size() != s0.size() || v->is_int != in[0]->is_int) return Fail("Concat: inputs differ");
    for (size_t k = 0; k < s0.size(); ++k) {
      if (static_cast<int64_t>(k) != axis && v->shape[k] != s0[k]) return Fail("Concat: inputs differ");
    }
    shape[axis] += v->shape[axis];
  }
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < static_cast<int64_t>(s0.size()); ++k) {
    if (k < axis) outer *= s0[k];
    if (k > axis) inner *= s0[k];
  }
  if (in[0]->is_int) {
    out[0]->is_int = true;
    out[0]->shape = shape;
    // The runs are appended, so elements left from before would stay in front of them.
    out[0]->i.clear();
    for (int64_t o = 0; o < outer; ++o) {
      for (const Value* v : in) {
        int64_t n = v->shape[axis] * inner;
        out[0]->i.insert(out[0]->i.end(), v->i.begin() + o * n, v->i.begin() + (o + 1) * n);
      }
    }
    return Status::Ok();
  }
  float* y = arena.Floats(out[0], shape);
  if (y == nullptr) return Status::Ok();  // too large: the executor says so
  for (int64_t o = 0; o < outer; ++o) {
    for (const Value* v : in) {
      // The run length is this input's own, and so is the offset o * n; only the output position
      // is shared between inputs.
      int64_t n = v->shape[axis] * inner;
      std::memcpy(y, v->f + o * n, sizeof(float) * static_cast<size_t>(n));
      y += n;
    }
  }
  return Status::Ok();
}

// The dimensions start..end of the input's shape (negative: from the end,
// both clamped to the rank).
Status ShapeRange(const Node& node, const Inputs& in, const Outputs& out, int64_t start, int64_t end) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  const Shape& s = in[0]->shape;
  auto rank = static_cast<int64_t>(s.size());
  // Only negative values have the rank added, so the largest int64 that callers pass for "to the
  // end" does not overflow and clamps to the rank. For shape {1, 3, 8, 9}, a start of -2 becomes 2
  // and the result is {8, 9}.
  auto clamp = [&](int64_t v) { return std::clamp(v < 0 ? v + rank : v, int64_t{0}, rank); };
  // Raising end to start turns a reversed range into an empty one: start 3 and end 1 give no
  // elements and the shape {0}, not a backward iterator pair.
  start = clamp(start), end = std::max(clamp(end), start);
  out[0]->is_int = true;
  out[0]->i.assign(s.begin() + start, s.begin() + end);
  out[0]->shape = {end - start};
  return Status::Ok();
}

Status ShapeOp(const Node& node, const Inputs& in, const Outputs& out, Arena&) {
  return ShapeRange(node, in, out, 0, std::numeric_limits<int64_t>::max());
}
// From operator set 15 the optional start and end attributes cut the shape.
Status Shape15(const Node& node, const Inputs& in, const Outputs& out, Arena&) {
  return ShapeRange(node, in, out, node.Int("start", 0), node.Int("end", std::numeric_limits<int64_t>::max()));
}

Status Cast(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 1); !e.ok()) return e;
  int64_t to = node.Int("to", 1);
  const Value& x = *in[0];
  if (to == 1) {  // FLOAT
    float* y = arena.Floats(out[0], x.shape);
    for (int64_t k = 0; k < x.count(); ++k) y[k] = x.is_int ? float(x.i[k]) : x.f[k];
    return Status::Ok();
  }
  if (to == 6 || to == 7) {  // INT32, INT64
    out[0]->is_int = true;
    out[0]->shape = x.shape;
    out[0]->i.resize(static_cast<size_t>(x.count()));
    // Both integer types share the one int64 store. Floats are cut toward zero, so -1.7 becomes
    // -1.
    for (int64_t k = 0; k < x.count(); ++k) out[0]->i[k] = x.is_int ? x.i[k] : static_cast<int64_t>(x.f[k]);
    return Status::Ok();
  }
  return Fail("Cast: to type " + std::to_string(to) + " unsupported");
}

Status ConstantOp(const Node& node, const Inputs&, const Outputs& out, Arena& arena) {
  auto it = node.attrs.find("value");
  // The attribute may exist without holding a tensor, so both are tested before the pointer is
  // followed.
  if (it == node.attrs.end() || !it->second.tensor) return Fail("Constant: only a tensor value");
  CopyAs(*it->second.tensor, out[0], it->second.tensor->shape, arena);
  return Status::Ok();
}

}  // namespace

// Each row gives an operator, the first and last operator set it serves, both inclusive, and its
// function. Rows for the same operator must not overlap: set 11 takes Squeeze1 but Slice10. A
// change of behaviour in a later set means closing the old range and adding a row.
std::vector<KernelDef> ShapeKernels() {
  constexpr int64_t kLatest = kNoLaterVersion;
  return {
      {"Reshape", 5, kLatest, Reshape},  // before 5 the shape was an attribute
      {"Squeeze", 1, 12, Squeeze1},
      {"Squeeze", 13, kLatest, Squeeze13},
      {"Transpose", 1, kLatest, Transpose},
      {"Slice", 1, 9, Slice1},
      {"Slice", 10, kLatest, Slice10},
      {"Concat", 1, kLatest, Concat},
      {"Shape", 1, 14, ShapeOp},
      {"Shape", 15, kLatest, Shape15},
      {"Cast", 6, kLatest, Cast},  // before 6 the target type was a name
      {"Constant", 1, kLatest, ConstantOp},
  };
}

}  // namespace QUESSA::detail
