// Graph rewrites done once at load: x * clip(x + 3, 0, 6) / 6, the hard
// swish that the models carry as four element-wise nodes, becomes one
// node, saving three passes over the largest tensors of the networks.
#include <algorithm>
#include <cmath>

#include "fuse.h"

namespace QUESSA::detail {
namespace {

// An omitted optional input has id -1, which is no key of constants, so it gives false. The test
// goes by element count, not rank: a float constant of shape {1, 1} passes like a true scalar,
// while an integer one is refused.
bool IsScalar(const Graph& g, int v, float want) {
  auto it = g.constants.find(v);
  if (it == g.constants.end() || it->second.is_int || it->second.count() != 1) return false;
  return it->second.f[0] == want;
}

// The bound of a Clip: an attribute up to operator set 10, an input from 11.
bool ClipBound(const Graph& g, const Node& n, size_t input, const char* attr, float want) {
  // A missing attribute reads as NAN, which equals nothing, so a Clip without that bound does not
  // match.
  if (g.opset < 11) return n.Float(attr, NAN) == want;
  return n.inputs.size() > input && IsScalar(g, n.inputs[input], want);
}

}  // namespace

// Matches backwards from the last node of each chain, the only one whose output is still needed:
// that node turns into HardSwish and the three before it go. Must run before FuseConvEpilogues,
// which folds a HardSwish node but stops at the unfused chain, because x has two readers there.
int FuseHardSwish(Graph* g) {
  std::vector<int> readers(g->value_names.size(), 0), producer(g->value_names.size(), -1);
  for (size_t k = 0; k < g->nodes.size(); ++k) {
    for (int v : g->nodes[k].inputs) {
      if (v >= 0) ++readers[v];
    }
    for (int v : g->nodes[k].outputs) producer[v] = static_cast<int>(k);
  }
  for (int v : g->outputs) readers[v] += 2;  // never fold a graph output away
  auto single = [&](int v, const char* op) -> Node* {
    // With one reader, the node being matched is the sole user of v, so its producer can be
    // dropped. Graph inputs and constants have no producer and end the match.
    if (v < 0 || readers[v] != 1 || producer[v] < 0) return nullptr;
    Node* n = &g->nodes[producer[v]];
    return n->op == op ? n : nullptr;
  };
  std::vector<bool> dead(g->nodes.size(), false);
  // Only marks the node: erasing it here would shift the indices held in producer and invalidate
  // the references into nodes.
  auto kill = [&](const Node* n) { dead[producer[n->outputs[0]]] = true; };
  // clip(x + 3, 0, 6) read once, for the given x.
  auto shifted_clip = [&](int v, int x) -> Node* {
    Node* clip = single(v, "Clip");
    if (clip == nullptr || !ClipBound(*g, *clip, 1, "min", 0.f) || !ClipBound(*g, *clip, 2, "max", 6.f)) return nullptr;
    Node* add = single(clip->inputs[0], "Add");
    if (add == nullptr || add->inputs.size() != 2) return nullptr;
    bool ok = (add->inputs[0] == x && IsScalar(*g, add->inputs[1], 3.f)) ||
              (add->inputs[1] == x && IsScalar(*g, add->inputs[0], 3.f));
    return ok ? clip : nullptr;
  };
  auto replace = [&](Node& root, int x, std::initializer_list<Node*> gone) {
    for (Node* n : gone) kill(n);
    // The outputs stay as they are, so later nodes read the same value id and need no rewiring.
    // The root also keeps its place in the order, which is after x has been computed.
    root.op = "HardSwish";
    root.inputs = {x};
    root.attrs.clear();
  };
  int fused = 0;
  for (size_t k = 0; k < g->nodes.size(); ++k) {
    Node& root = g->nodes[k];
    if (root.inputs.size() != 2) continue;
    if (root.op == "Div" && IsScalar(*g, root.inputs[1], 6.f)) {
      // (x * clip(x + 3, 0, 6)) / 6
      Node* mul = single(root.inputs[0], "Mul");
      if (mul == nullptr || mul->inputs.size() != 2) continue;
      for (int side = 0; side < 2; ++side) {
        int x = mul->inputs[side];
        Node* clip = shifted_clip(mul->inputs[1 - side], x);
        if (clip == nullptr) continue;
        // shifted_clip has already matched this producer as the Add, so the index cannot be -1.
        Node* add = &g->nodes[producer[clip->inputs[0]]];
        replace(root, x, {mul, clip, add});
        ++fused;
        break;
      }
    } else if (root.op == "Mul") {
      // x * (clip(x + 3, 0, 6) / 6)
      for (int side = 0; side < 2; ++side) {
        int x = root.inputs[side];
        Node* div = single(root.inputs[1 - side], "Div");
        if (div == nullptr || div->inputs.size() != 2 || !IsScalar(*g, div->inputs[1], 6.f)) continue;
        Node* clip = shifted_clip(div->inputs[0], x);
        if (clip == nullptr) continue;
        Node* add = &g->nodes[producer[clip->inputs[0]]];
        replace(root, x, {div, clip, add});
        ++fused;
        break;
      }
    }
  }
  std::vector<Node> kept;
  for (size_t k = 0; k < g->nodes.size(); ++k) {
    if (!dead[k]) kept.push_back(std::move(g->nodes[k]));
  }
  g->nodes = std::move(kept);
  return fused;
}

namespace {

constexpr const char* kEpilogue = "quessa.epilogue";  // floats: kind, value, kind, value, ...
// Each step takes two floats, so the stored list holds at most 12.
constexpr size_t kMaxSteps = 6;

// The one float of a constant of count one, in *out.
bool ScalarConstant(const Graph& g, int v, float* out) {
  auto it = g.constants.find(v);
  // Broadcasting against a constant of rank above 4 would add dimensions to a 4-D convolution
  // output, which a fused step could not reproduce.
  if (it == g.constants.end() || it->second.is_int || it->second.count() != 1 || it->second.shape.size() > 4) return false;
  *out = it->second.f[0];
  return true;
}

}  // namespace

// For example, floats {4, 3, 5, 4, 2, 0} decode to: multiply by the channel values in input 3, add
// those in input 4, then HardSwish. An empty result with *ok true means nothing was fused; with
// *ok false the per-channel inputs do not fit and the convolution must not run without its steps.
Epilogue ConvEpilogue(const Node& conv, const std::vector<const Value*>& in, int64_t channels, bool* ok) {
  Epilogue e;
  *ok = true;
  auto it = conv.attrs.find(kEpilogue);
  if (it == conv.attrs.end()) return e;
  const auto& f = it->second.floats;
  for (size_t k = 0; k + 1 < f.size(); k += 2) {
    EpilogueStep s{static_cast<EpilogueStep::Kind>(int(f[k])), f[k + 1]};
    if (s.kind == EpilogueStep::kChannelMul || s.kind == EpilogueStep::kChannelAdd) {
      // The value is the input that holds the channels' values.
      const size_t at = static_cast<size_t>(s.value);
      if (at >= in.size() || in[at] == nullptr || in[at]->is_int || in[at]->count() != channels) {
        *ok = false;
        return {};
      }
      // Borrowed, not copied: the epilogue is valid only as long as that input's buffer.
      s.channel = in[at]->f;
    }
    e.push_back(s);
  }
  return e;
}

// out must not be the same object as steps, since it is cleared before steps is read.
void ForChannel(const Epilogue& steps, int64_t c, Epilogue* out) {
  out->clear();
  for (const EpilogueStep& s : steps) out->push_back(ForChannel(s, c));
}

int FuseConvEpilogues(Graph* g) {
  std::vector<int> readers(g->value_names.size(), 0), reader(g->value_names.size(), -1);
  for (size_t k = 0; k < g->nodes.size(); ++k) {
    for (int v : g->nodes[k].inputs) {
      // reader keeps only the last node seen, so it is meaningful just where readers is 1.
      if (v >= 0) ++readers[v], reader[v] = static_cast<int>(k);
    }
  }
  for (int v : g->outputs) readers[v] += 2;  // never fold a graph output away
  // The step the node that alone reads v makes, or false.
  auto step = [&](int v, EpilogueStep* out) {
    // A node such as Mul(v, v) counts as two reads and is refused here.
    if (readers[v] != 1) return false;
    const Node& n = g->nodes[reader[v]];
    if (n.outputs.size() != 1) return false;
    if ((n.op == "HardSwish" || n.op == "Relu") && n.inputs.size() == 1) {
      *out = {n.op == "Relu" ? EpilogueStep::kRelu : EpilogueStep::kHardSwish, 0.f};
      return true;
    }
    // Both operators commute, so the constant may stand on either side.
    if ((n.op != "Mul" && n.op != "Add") || n.inputs.size() != 2) return false;
    int other = n.inputs[0] == v ? n.inputs[1] : n.inputs[0];
    *out = {n.op == "Mul" ? EpilogueStep::kMul : EpilogueStep::kAdd, 0.f};
    // *out may already be written when this returns false; callers must use it only on true.
    return other != v && ScalarConstant(*g, other, &out->value);
  };
  // A batch normalisation of conv's output v alone, with constant
  // parameters for its channels: its scale and shift, computed as its kernel
  // does, become two new constants read by conv, and two steps.
  auto batch_norm = [&](Node& conv, int v, std::vector<float>* steps) {
    // A normalisation needs two steps, hence four floats: with 10 already held it is refused,
    // though a single step would still fit.
    if (readers[v] != 1 || steps->size() + 4 > 2 * kMaxSteps) return false;
    const Node& n = g->nodes[reader[v]];
    if (n.op != "BatchNormalization" || n.inputs.size() != 5 || n.outputs.size() != 1 || n.inputs[0] != v) return false;
    // As many channels as its scale has (checked against conv's output when it runs).
    auto first = g->constants.find(n.inputs[1]);
    if (first == g->constants.end()) return false;
    const int64_t channels = first->second.count();
    const float* p[5] = {};
    for (int k = 1; k < 5; ++k) {
      auto it = g->constants.find(n.inputs[k]);
      if (it == g->constants.end() || it->second.is_int || it->second.count() != channels) return false;
      p[k] = it->second.f;
    }
    const float eps = n.Float("epsilon", 1e-5f);
    std::vector<float> scale(static_cast<size_t>(channels)), shift(scale.size());
    for (int64_t c = 0; c < channels; ++c) {
      // Inputs 1 to 4 are scale, bias, mean and variance. With scale 2, bias 1, mean 3, variance 4
      // and epsilon left out, this gives scale 1 and shift 1 - 3 * 1 = -2, so 5 becomes 3, the
      // same as (5 - 3) / 2 * 2 + 1.
      scale[c] = p[1][c] / std::sqrt(p[4][c] + eps);
      shift[c] = p[2][c] - p[3][c] * scale[c];
    }
    while (conv.inputs.size() < 3) conv.inputs.push_back(-1);
    // The padding above reserves input 2 for the bias, so the first normalisation's values become
    // inputs 3 and 4 and cannot be taken for a bias. Scale goes first because the steps run in
    // list order.
    for (auto* values : {&scale, &shift}) {
      g->storage.push_back(std::move(*values));
      Value c;
      c.shape = {channels};
      c.f = g->storage.back().data();
      // The new id lies past the end of readers and reader, which are not extended; that holds
      // because the walk looks up only outputs of existing nodes there.
      const int index = static_cast<int>(g->value_names.size());
      g->value_names.push_back(n.name + (values == &scale ? ".scale" : ".shift"));
      g->constants[index] = c;
      steps->push_back(float(values == &scale ? EpilogueStep::kChannelMul : EpilogueStep::kChannelAdd));
      // Must come before the push_back below: the current size is the index the new input is about
      // to get.
      steps->push_back(float(conv.inputs.size()));
      conv.inputs.push_back(index);
    }
    return true;
  };
  std::vector<bool> dead(g->nodes.size(), false);
  int folded = 0;
  for (Node& conv : g->nodes) {
    if (conv.op != "Conv" || conv.outputs.size() != 1 || conv.Has(kEpilogue)) continue;
    int v = conv.outputs[0];
    std::vector<float> steps;
    EpilogueStep s;
    while (steps.size() < 2 * kMaxSteps) {
      // On success batch_norm has already appended its steps and inputs, so nothing is left to do
      // in this branch.
      if (batch_norm(conv, v, &steps)) {
      } else if (step(v, &s)) {
        steps.push_back(float(s.kind));
        steps.push_back(s.value);
      } else {
        break;
      }
      // Has to precede the update of v, which moves on to the folded node's own output.
      dead[reader[v]] = true;
      ++folded;
      v = g->nodes[reader[v]].outputs[0];
    }
    if (steps.empty()) continue;
    // The Conv now produces the last folded node's value id, so later readers are unchanged.
    // Producing it earlier in the order is fine, since the other operands were all constants.
    conv.outputs = {v};
    conv.attrs[kEpilogue].floats = std::move(steps);
  }
  std::vector<Node> kept;
  for (size_t k = 0; k < g->nodes.size(); ++k) {
    if (!dead[k]) kept.push_back(std::move(g->nodes[k]));
  }
  g->nodes = std::move(kept);
  // Counts nodes, not steps: a batch normalisation, a HardSwish and a Mul after one Conv give 3,
  // though they make four steps.
  return folded;
}

}  // namespace QUESSA::detail
