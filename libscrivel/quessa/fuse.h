// Load-time graph rewrites that keep the results and save passes.
#pragma once

#include <vector>

#include "graph.h"

namespace QUESSA::detail {

// Replaces x * clip(x + 3, 0, 6) / 6 chains by one HardSwish node; returns how many.
int FuseHardSwish(Graph* graph);

// What a convolution does to each output value before writing it, step by
// step, where a fused chain of nodes did it: multiply or add by a constant,
// HardSwish, Relu. Kept on the Conv node.
struct EpilogueStep {
  enum Kind { kMul, kAdd, kHardSwish, kRelu };
  Kind kind;
  float value;  // for kMul and kAdd
};
using Epilogue = std::vector<EpilogueStep>;
// The epilogue a Conv node carries (empty for one that fused nothing).
Epilogue ConvEpilogue(const Node& conv);

// Folds what follows a convolution, read by nothing else, into it: a
// multiplication and an addition by one constant each (the affine blocks of
// the detection and recognition networks), HardSwish or Relu, then another
// such multiplication and addition. Each output value goes through the same
// float operations as before, so results do not change. Returns how many
// nodes were folded away.
int FuseConvEpilogues(Graph* graph);

}  // namespace QUESSA::detail
