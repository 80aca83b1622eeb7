// Operator kernels. A kernel reads its inputs, sizes its outputs through the
// Arena and fills them; it answers an empty string or why it cannot run.
#pragma once

#include <string>
#include <vector>

#include "graph.h"

namespace QUESSA::detail {

class Arena {
 public:
  virtual ~Arena() = default;
  // Gives v a float buffer of shape's size (contents undefined).
  virtual float* Floats(Value* v, const Shape& shape) = 0;
};

using Inputs = std::vector<const Value*>;
using Outputs = std::vector<Value*>;
using Kernel = std::string (*)(const Node&, const Inputs&, const Outputs&, Arena&);

// Null for an operator the engine does not run.
Kernel FindKernel(const std::string& op);

// Registration tables of each kernel file.
struct KernelEntry {
  const char* op;
  Kernel fn;
};
std::vector<KernelEntry> ConvKernels();
std::vector<KernelEntry> MathKernels();
std::vector<KernelEntry> ShapeKernels();
std::vector<KernelEntry> PoolKernels();

// Shared helpers.
std::string NeedInputs(const Node& n, const Inputs& in, size_t count);
int64_t NormAxis(int64_t axis, size_t rank);
std::string ShapeText(const Shape& s);
// Scratch memory reused by kernels on the calling thread.
float* Scratch(size_t count);

}  // namespace QUESSA::detail
