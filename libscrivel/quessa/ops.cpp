#include "ops.h"

#include <map>

namespace QUESSA::detail {

Kernel FindKernel(const std::string& op) {
  static const std::map<std::string, Kernel> table = [] {
    std::map<std::string, Kernel> t;
    for (auto list : {ConvKernels(), MathKernels(), ShapeKernels(), PoolKernels()}) {
      for (const auto& e : list) t[e.op] = e.fn;
    }
    return t;
  }();
  auto it = table.find(op);
  return it == table.end() ? nullptr : it->second;
}

std::string NeedInputs(const Node& n, const Inputs& in, size_t count) {
  if (in.size() < count) return n.op + " needs " + std::to_string(count) + " inputs";
  for (size_t k = 0; k < count; ++k) {
    if (in[k] == nullptr) return n.op + " input " + std::to_string(k) + " missing";
  }
  return "";
}

int64_t NormAxis(int64_t axis, size_t rank) {
  return axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
}

std::string ShapeText(const Shape& s) {
  std::string out = "[";
  for (size_t k = 0; k < s.size(); ++k) out += (k ? "," : "") + std::to_string(s[k]);
  return out + "]";
}

float* Scratch(size_t count) {
  thread_local std::vector<float> buffer;
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

}  // namespace QUESSA::detail
