// Load-time graph rewrites that keep the results and save passes.
#pragma once

#include <vector>

#include "graph.h"

namespace QUESSA::detail {

// Replaces x * clip(x + 3, 0, 6) / 6 chains by one HardSwish node; returns how many.
int FuseHardSwish(Graph* graph);

// What a convolution does to each output value before writing it, step by
// step, where a fused chain of nodes did it: multiply or add by a constant,
// HardSwish, Relu, or multiply or add by a value per output channel (a batch
// normalisation). Kept on the Conv node.
struct EpilogueStep {
  enum Kind { kMul, kAdd, kHardSwish, kRelu, kChannelMul, kChannelAdd };
  Kind kind;
  float value;                     // for kMul and kAdd
  const float* channel = nullptr;  // for kChannelMul and kChannelAdd: one value per output channel
};
using Epilogue = std::vector<EpilogueStep>;
// The epilogue a Conv node carries (empty for one that fused nothing); in
// are the node's inputs, which hold the per-channel values. Empty as well
// when those are missing or not one per output channel (`channels`).
Epilogue ConvEpilogue(const Node& conv, const std::vector<const Value*>& in, int64_t channels, bool* ok);
// A step as it applies to output channel c: the per-channel kinds become
// kMul and kAdd by that channel's value.
inline EpilogueStep ForChannel(const EpilogueStep& s, int64_t c) {
  if (s.kind == EpilogueStep::kChannelMul) return {EpilogueStep::kMul, s.channel[c]};
  if (s.kind == EpilogueStep::kChannelAdd) return {EpilogueStep::kAdd, s.channel[c]};
  return s;
}
// Every step for channel c, into *out (its buffer reused).
void ForChannel(const Epilogue& steps, int64_t c, Epilogue* out);

// Folds what follows a convolution, read by nothing else, into it: a
// multiplication and an addition by one constant each (the affine blocks of
// the detection and recognition networks) or a batch normalisation with
// constant parameters, HardSwish or Relu, then more such steps. Each output
// value goes through the same float operations as before, so results do not
// change. Returns how many nodes were folded away.
int FuseConvEpilogues(Graph* graph);

}  // namespace QUESSA::detail
