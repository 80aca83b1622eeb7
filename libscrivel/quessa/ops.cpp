/*
 * Finds kernels by operator and operator-set version, and holds the small helpers kernels share.
 */
#include "ops.h"

#include <map>

namespace QUESSA::detail {

const KernelDef* FindKernel(const std::string& op, int64_t opset) {
  // Built once, on the first call, and never changed, so returned pointers stay good.
  static const std::multimap<std::string, KernelDef> table = [] {
    std::multimap<std::string, KernelDef> t;
    for (const auto& list : {ConvKernels(), MathKernels(), ShapeKernels(), PoolKernels()}) {
      for (const auto& def : list) t.emplace(def.op, def);
    }
    return t;
  }();
  auto [from, to] = table.equal_range(op);
  for (auto it = from; it != to; ++it) {
    if (opset >= it->second.first && opset <= it->second.last) return &it->second;
  }
  return nullptr;
}

Status NeedInputs(const Node& n, const Inputs& in, size_t count) {
  if (in.size() < count) return Fail(n.op + " needs " + std::to_string(count) + " inputs");
  for (size_t k = 0; k < count; ++k) {
    if (in[k] == nullptr) return Fail(n.op + " input " + std::to_string(k) + " missing");
  }
  return Status::Ok();
}

int64_t NormAxis(int64_t axis, size_t rank) {
  // Axis -1 at rank 4 gives 3; the range is left to the caller.
  return axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
}

std::string ShapeText(const Shape& s) {
  std::string out = "[";
  for (size_t k = 0; k < s.size(); ++k) out += (k ? "," : "") + std::to_string(s[k]);
  return out + "]";
}

float* Scratch(size_t count) {
  thread_local std::vector<float> buffer;
  // A later call on the same thread shares this memory and may move it, so a kernel holds one
  // scratch block at a time.
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

}  // namespace QUESSA::detail
