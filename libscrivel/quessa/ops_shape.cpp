// Operators that move data without arithmetic: shapes, reshapes, transposes,
// slices, concatenation, casts and constants. They also serve the small
// integer subgraphs that compute shapes, which the executor folds.
#include <algorithm>
#include <cstring>

#include "ops.h"

namespace QUESSA::detail {
namespace {

// Copies in into out with a new shape, keeping the element type.
void CopyAs(const Value& in, Value* out, const Shape& shape, Arena& arena) {
  if (in.is_int) {
    out->is_int = true;
    out->shape = shape;
    out->i = in.i;
    return;
  }
  float* y = arena.Floats(out, shape);
  std::memcpy(y, in.f, sizeof(float) * static_cast<size_t>(in.count()));
}

std::vector<int64_t> Ints(const Value* v) {
  if (v == nullptr) return {};
  if (v->is_int) return v->i;
  std::vector<int64_t> out;
  for (int64_t k = 0; k < v->count(); ++k) out.push_back(static_cast<int64_t>(v->f[k]));
  return out;
}

std::string Reshape(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 2); !e.empty()) return e;
  std::vector<int64_t> target = Ints(in[1]);
  const Shape& s = in[0]->shape;
  int64_t known = 1, infer = -1;
  for (size_t k = 0; k < target.size(); ++k) {
    if (target[k] == 0) {
      if (k >= s.size()) return "Reshape: 0 beyond the input's rank";
      target[k] = s[k];
    }
    if (target[k] == -1) {
      if (infer >= 0) return "Reshape: two -1";
      infer = static_cast<int64_t>(k);
    } else if (target[k] < 0) {
      return "Reshape: negative size";
    } else {
      known *= target[k];
    }
  }
  int64_t total = in[0]->count();
  if (infer >= 0) {
    if (known == 0 || total % known != 0) return "Reshape: cannot infer -1 for " + ShapeText(s);
    target[infer] = total / known;
  }
  if (Count(target) != total) return "Reshape: " + ShapeText(s) + " to " + ShapeText(target);
  CopyAs(*in[0], out[0], target, arena);
  return "";
}

std::string Squeeze(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 1); !e.empty()) return e;
  std::vector<int64_t> axes = node.Has("axes") ? node.Ints("axes") : Ints(in.size() > 1 ? in[1] : nullptr);
  const Shape& s = in[0]->shape;
  for (auto& a : axes) a = NormAxis(a, s.size());
  Shape shape;
  for (int64_t k = 0; k < static_cast<int64_t>(s.size()); ++k) {
    bool listed = std::find(axes.begin(), axes.end(), k) != axes.end();
    if (listed && s[k] != 1) return "Squeeze: axis of size " + std::to_string(s[k]);
    if (axes.empty() ? s[k] != 1 : !listed) shape.push_back(s[k]);
  }
  CopyAs(*in[0], out[0], shape, arena);
  return "";
}

std::string Transpose(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 1); !e.empty()) return e;
  const Shape& s = in[0]->shape;
  size_t rank = s.size();
  std::vector<int64_t> perm = node.Ints("perm");
  if (perm.empty()) {
    for (size_t k = 0; k < rank; ++k) perm.push_back(static_cast<int64_t>(rank - 1 - k));
  }
  if (perm.size() != rank || in[0]->is_int) return "Transpose: bad perm or element type";
  Shape shape(rank), in_stride(rank), step(rank);
  int64_t stride = 1;
  for (size_t k = rank; k-- > 0;) {
    in_stride[k] = stride;
    stride *= s[k];
  }
  for (size_t k = 0; k < rank; ++k) {
    if (perm[k] < 0 || perm[k] >= static_cast<int64_t>(rank)) return "Transpose: bad perm";
    shape[k] = s[perm[k]];
    step[k] = in_stride[perm[k]];
  }
  float* y = arena.Floats(out[0], shape);
  const float* x = in[0]->f;
  int64_t total = Count(shape);
  if (total == 0) return "";
  int64_t inner = shape[rank - 1], inner_step = step[rank - 1];
  std::vector<int64_t> idx(rank, 0);
  int64_t off = 0;
  for (int64_t done = 0; done < total; done += inner) {
    float* dst = y + done;
    for (int64_t k = 0; k < inner; ++k) dst[k] = x[off + k * inner_step];
    for (size_t k = rank - 1; k-- > 0;) {
      off += step[k];
      if (++idx[k] < shape[k]) break;
      off -= step[k] * shape[k];
      idx[k] = 0;
    }
  }
  return "";
}

std::string Slice(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 1); !e.empty()) return e;
  const Shape& s = in[0]->shape;
  std::vector<int64_t> starts, ends, axes, steps;
  if (node.Has("starts")) {  // before opset 10
    starts = node.Ints("starts"), ends = node.Ints("ends"), axes = node.Ints("axes");
  } else {
    if (auto e = NeedInputs(node, in, 3); !e.empty()) return e;
    starts = Ints(in[1]), ends = Ints(in[2]);
    if (in.size() > 3) axes = Ints(in[3]);
    if (in.size() > 4) steps = Ints(in[4]);
  }
  if (axes.empty()) {
    for (size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
    return "Slice: argument sizes differ";
  }
  size_t rank = s.size();
  Shape begin(rank, 0), step(rank, 1), shape = s;
  for (size_t k = 0; k < starts.size(); ++k) {
    int64_t a = NormAxis(axes[k], rank);
    if (a < 0 || a >= static_cast<int64_t>(rank) || steps[k] == 0) return "Slice: bad axis or step";
    int64_t dim = s[a], st = steps[k];
    auto clampi = [&](int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); };
    int64_t b = starts[k] < 0 ? starts[k] + dim : starts[k];
    int64_t e = ends[k] < 0 ? ends[k] + dim : ends[k];
    if (st > 0) {
      b = clampi(b, 0, dim), e = clampi(e, 0, dim);
      shape[a] = e > b ? (e - b + st - 1) / st : 0;
    } else {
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
    return "";
  }
  float* y = arena.Floats(out[0], shape);
  if (total == 0) return "";
  // Rows of the innermost dimension are contiguous when its step is 1.
  int64_t inner = shape[rank - 1];
  for (int64_t k = 0; k < total; k += inner) {
    int64_t off = source(k);
    if (step[rank - 1] == 1) {
      std::memcpy(y + k, in[0]->f + off, sizeof(float) * static_cast<size_t>(inner));
    } else {
      for (int64_t x = 0; x < inner; ++x) y[k + x] = in[0]->f[off + x * step[rank - 1]];
    }
  }
  return "";
}

std::string Concat(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (in.empty()) return "Concat: no inputs";
  if (auto e = NeedInputs(node, in, in.size()); !e.empty()) return e;
  const Shape& s0 = in[0]->shape;
  int64_t axis = NormAxis(node.Int("axis", 0), s0.size());
  if (axis < 0 || axis >= static_cast<int64_t>(s0.size())) return "Concat: bad axis";
  Shape shape = s0;
  shape[axis] = 0;
  for (const Value* v : in) {
    if (v->shape.size() != s0.size() || v->is_int != in[0]->is_int) return "Concat: inputs differ";
    for (size_t k = 0; k < s0.size(); ++k) {
      if (static_cast<int64_t>(k) != axis && v->shape[k] != s0[k]) return "Concat: inputs differ";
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
    out[0]->i.clear();
    for (int64_t o = 0; o < outer; ++o) {
      for (const Value* v : in) {
        int64_t n = v->shape[axis] * inner;
        out[0]->i.insert(out[0]->i.end(), v->i.begin() + o * n, v->i.begin() + (o + 1) * n);
      }
    }
    return "";
  }
  float* y = arena.Floats(out[0], shape);
  for (int64_t o = 0; o < outer; ++o) {
    for (const Value* v : in) {
      int64_t n = v->shape[axis] * inner;
      std::memcpy(y, v->f + o * n, sizeof(float) * static_cast<size_t>(n));
      y += n;
    }
  }
  return "";
}

std::string ShapeOp(const Node& node, const Inputs& in, const Outputs& out, Arena&) {
  if (auto e = NeedInputs(node, in, 1); !e.empty()) return e;
  out[0]->is_int = true;
  out[0]->shape = {static_cast<int64_t>(in[0]->shape.size())};
  out[0]->i = in[0]->shape;
  return "";
}

std::string Cast(const Node& node, const Inputs& in, const Outputs& out, Arena& arena) {
  if (auto e = NeedInputs(node, in, 1); !e.empty()) return e;
  int64_t to = node.Int("to", 1);
  const Value& x = *in[0];
  if (to == 1) {  // FLOAT
    float* y = arena.Floats(out[0], x.shape);
    for (int64_t k = 0; k < x.count(); ++k) y[k] = x.is_int ? float(x.i[k]) : x.f[k];
    return "";
  }
  if (to == 6 || to == 7) {  // INT32, INT64
    out[0]->is_int = true;
    out[0]->shape = x.shape;
    out[0]->i.resize(static_cast<size_t>(x.count()));
    for (int64_t k = 0; k < x.count(); ++k) out[0]->i[k] = x.is_int ? x.i[k] : static_cast<int64_t>(x.f[k]);
    return "";
  }
  return "Cast: to type " + std::to_string(to) + " unsupported";
}

std::string ConstantOp(const Node& node, const Inputs&, const Outputs& out, Arena& arena) {
  auto it = node.attrs.find("value");
  if (it == node.attrs.end() || !it->second.tensor) return "Constant: only a tensor value";
  CopyAs(*it->second.tensor, out[0], it->second.tensor->shape, arena);
  return "";
}

}  // namespace

std::vector<KernelEntry> ShapeKernels() {
  return {{"Reshape", Reshape}, {"Squeeze", Squeeze}, {"Transpose", Transpose}, {"Slice", Slice},
          {"Concat", Concat},   {"Shape", ShapeOp},   {"Cast", Cast},           {"Constant", ConstantOp}};
}

}  // namespace QUESSA::detail
