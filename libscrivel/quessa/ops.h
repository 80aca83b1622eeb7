// Operator kernels. A kernel reads its inputs, sizes its outputs through the
// Arena and fills them; it answers ok or why it cannot run.
//
// Kernels are registered by operator and by the range of operator-set
// versions whose meaning they implement (a node's version is the newest one
// of its operator not above the model's operator set). Where the operator
// changed meaning (attributes becoming inputs, another default axis), each
// version has a kernel of its own: nothing is guessed from what a node
// happens to carry.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gemm.h"
#include "graph.h"
#include "status.h"

namespace QUESSA::detail {

class WorkPool;

class Arena {
 public:
  virtual ~Arena() = default;
  // Gives v a float buffer of shape's size (contents undefined).
  virtual float* Floats(Value* v, const Shape& shape) = 0;
  // The workers a kernel may share its loop with; null for none.
  virtual WorkPool* pool() { return nullptr; }
  // The kernels the engine chose for this processor.
  virtual Isa isa() { return Isa::kBlas; }
  // w, one of the graph's weights, rearranged by fill into `floats` values
  // once for the engine's life (key tells rearrangements of one weight
  // apart); null when w is not a weight of the graph.
  virtual const float* Packed(const Value* /*w*/, int64_t /*key*/, size_t /*floats*/,
                              const std::function<void(float*)>& /*fill*/) {
    return nullptr;
  }
};

using Inputs = std::vector<const Value*>;
using Outputs = std::vector<Value*>;
using Kernel = Status (*)(const Node&, const Inputs&, const Outputs&, Arena&);

inline constexpr int64_t kNoLaterVersion = std::numeric_limits<int64_t>::max();

// One registration: the kernel that runs `op` at operator sets first..last.
struct KernelDef {
  const char* op;
  int64_t first;
  int64_t last;
  Kernel fn;
};

// The registration of op at the model's operator set; null when the engine
// has no kernel for it there.
const KernelDef* FindKernel(const std::string& op, int64_t opset);

// Registration tables of each kernel file.
std::vector<KernelDef> ConvKernels();
std::vector<KernelDef> MathKernels();
std::vector<KernelDef> ShapeKernels();
std::vector<KernelDef> PoolKernels();

// Shared helpers.
Status NeedInputs(const Node& n, const Inputs& in, size_t count);
int64_t NormAxis(int64_t axis, size_t rank);
std::string ShapeText(const Shape& s);
// Scratch memory reused by kernels on the calling thread.
float* Scratch(size_t count);

}  // namespace QUESSA::detail
