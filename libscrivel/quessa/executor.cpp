/*
 * Runs a graph's nodes in their stored order, with float buffers drawn from a pool and reused once
 * their last reader has run. Create resolves the kernels first. Run then looks up a plan by the
 * input's shape: the first run of a shape executes every node and records the plan, later runs
 * skip the nodes folded into it. slots_ ties this together, pointing each value at a graph
 * constant, the caller's input, a folded value or an entry of values_. Outputs stay valid until
 * the next Run, which takes their buffers back.
 */
#include "executor.h"

#include <algorithm>

namespace QUESSA::detail {

namespace {
// Plans kept at once; recognition sees one shape per line width.
constexpr size_t kMaxPlans = 64;
// A value beyond this many floats is refused rather than allocated.
constexpr size_t kMaxValueFloats = size_t{1} << 28;
}  // namespace

class Executor::PoolArena : public Arena {
 public:
  explicit PoolArena(Executor* e) : e_(e) {}
  float* Floats(Value* v, const Shape& shape) override {
    v->is_int = false;
    v->shape = shape;
    // The index comes from the address, so v must be an element of values_, and values_ must not
    // be resized after Create.
    v->f = e_->Take(static_cast<int>(v - e_->values_.data()), static_cast<size_t>(Count(shape)));
    return v->f;
  }
  WorkPool* pool() override { return e_->pool_workers_; }
  Isa isa() override { return e_->isa_; }
  const float* Packed(const Value* w, int64_t key, size_t floats, const std::function<void(float*)>& fill) override {
    // Only the graph's constants are cached, known by address. A folded value dies with its plan,
    // and its address could return with other contents.
    if (e_->weights_.count(w) == 0) return nullptr;
    auto [it, added] = e_->packed_.try_emplace({w, key});
    if (added) {
      it->second.resize(floats);
      fill(it->second.data());
    }
    // A repeat request for the same key with another size gets null, not a buffer of the wrong
    // length.
    return it->second.size() == floats ? it->second.data() : nullptr;
  }

 private:
  Executor* e_;
};

// Folded values live as long as their plan.
class Executor::PlanArena : public Arena {
 public:
  PlanArena(Plan* p, Isa isa) : p_(p), isa_(isa) {}
  float* Floats(Value* v, const Shape& shape) override {
    v->is_int = false;
    v->shape = shape;
    // At least one float, so an empty shape still gets a usable pointer.
    p_->storage.emplace_back(static_cast<size_t>(std::max<int64_t>(Count(shape), 1)));
    v->f = p_->storage.back().data();
    return v->f;
  }
  Isa isa() override { return isa_; }

 private:
  Plan* p_;
  Isa isa_;
};

Executor::Executor(const Graph* graph) : graph_(graph) {}

Status Executor::Create(const Graph* graph, std::unique_ptr<Executor>* out) {
  std::unique_ptr<Executor> e(new Executor(graph));
  size_t n = graph->value_names.size();
  e->last_use_.assign(n, -1);
  for (size_t k = 0; k < graph->nodes.size(); ++k) {
    const Node& node = graph->nodes[k];
    const KernelDef* def = FindKernel(node.op, graph->opset);
    if (def == nullptr) {
      return Fail("operator " + node.op + " (" + node.name + ") unsupported at operator set " +
                  std::to_string(graph->opset));
    }
    e->kernels_.push_back(def->fn);
    for (int v : node.inputs) {
      if (v >= 0) e->last_use_[v] = static_cast<int>(k);
    }
  }
  // One past the last node index: no node matches it, so Release never gives an output's buffer
  // back.
  for (int v : graph->outputs) e->last_use_[v] = static_cast<int>(graph->nodes.size());
  for (const auto& [v, value] : graph->constants) e->weights_.insert(&value);
  e->values_.resize(n);
  e->slots_.assign(n, nullptr);
  e->owner_.assign(n, -1);
  *out = std::move(e);
  return Status::Ok();
}

float* Executor::Take(int value, size_t count) {
  // The limit of 2^28 floats is 1 GiB. The null travels through Floats to RunNode, which reports
  // the output as too large.
  if (count > kMaxValueFloats) return nullptr;
  count = std::max<size_t>(count, 1);
  int best = -1;
  for (size_t k = 0; k < pool_.size(); ++k) {
    if (pool_[k].busy || pool_[k].cap < count) continue;
    // Best fit: with free buffers of 100, 400 and 1000 floats, a request for 300 takes the 400.
    if (best < 0 || pool_[k].cap < pool_[best].cap) best = static_cast<int>(k);
  }
  if (best < 0) {
    // Growing pool_ moves the owning pointers, not the arrays, so pointers already handed out stay
    // valid.
    pool_.push_back({std::make_unique_for_overwrite<float[]>(count), count, false});  // contents undefined, as a reused buffer's are
    pool_bytes_ += count * sizeof(float);
    best = static_cast<int>(pool_.size() - 1);
  }
  pool_[best].busy = true;
  owner_[value] = best;
  return pool_[best].data.get();
}

void Executor::Give(int value) {
  // Giving twice, or giving a value without a pool buffer, does nothing; a node that reads one
  // value twice relies on this.
  if (owner_[value] >= 0) pool_[owner_[value]].busy = false;
  owner_[value] = -1;
}

Status Executor::RunNode(int index, Arena& arena) {
  const Node& node = graph_->nodes[index];
  Inputs in;
  for (int v : node.inputs) in.push_back(v < 0 ? nullptr : slots_[v]);
  for (size_t k = 0; k < in.size(); ++k) {
    if (node.inputs[k] >= 0 && in[k] == nullptr) return Fail(node.op + " (" + node.name + "): input not computed");
  }
  Outputs out;
  for (int v : node.outputs) {
    values_[v] = Value{};
    out.push_back(&values_[v]);
  }
  if (Status st = kernels_[index](node, in, out, arena); !st.ok()) return st.Wrap(node.op + " (" + node.name + ")");
  for (size_t k = 0; k < out.size(); ++k) {
    if (!out[k]->is_int && out[k]->f == nullptr && out[k]->count() > 0) return Fail(node.op + ": output too large");
    slots_[node.outputs[k]] = out[k];
  }
  return Status::Ok();
}

void Executor::Release(int node, const std::vector<int>& last_use) {
  for (int v : graph_->nodes[node].inputs) {
    if (v >= 0 && last_use[v] == node) Give(v);
  }
  for (int v : graph_->nodes[node].outputs) {
    if (last_use[v] < 0) Give(v);
  }
}

// Which values each remaining node is the last reader of.
void Executor::FinishPlan(Plan* plan) const {
  // Recounted because folded nodes no longer read anything. A value read by the first planned node
  // and later by a Shape node is now free after position 0; one read only by folded nodes is free
  // right after its producer.
  std::vector<int> last(graph_->value_names.size(), -1);
  for (size_t k = 0; k < plan->nodes.size(); ++k) {
    for (int v : graph_->nodes[plan->nodes[k]].inputs) {
      if (v >= 0) last[v] = static_cast<int>(k);
    }
  }
  for (int v : graph_->outputs) last[v] = static_cast<int>(plan->nodes.size());
  // Indexed by position in plan->nodes, not by graph node index.
  plan->release.assign(plan->nodes.size(), {});
  for (size_t k = 0; k < plan->nodes.size(); ++k) {
    const Node& node = graph_->nodes[plan->nodes[k]];
    for (int v : node.inputs) {
      if (v >= 0 && last[v] == static_cast<int>(k)) plan->release[k].push_back(v);
    }
    for (int v : node.outputs) {
      if (last[v] < 0) plan->release[k].push_back(v);
    }
  }
}

// The first run of a shape: everything runs, and nodes whose inputs are all
// fixed by the shape are kept in the plan instead of running again.
Status Executor::BuildPlan(Plan* plan) {
  std::vector<bool> fixed(graph_->value_names.size(), false);
  for (const auto& [v, value] : graph_->constants) fixed[v] = true;
  PlanArena plan_arena(plan, isa_);
  PoolArena pool_arena(this);
  for (size_t k = 0; k < graph_->nodes.size(); ++k) {
    const Node& node = graph_->nodes[k];
    // Shape needs only its input's dimensions, which the plan's key settles, so it folds even when
    // the input's contents vary.
    bool is_fixed = node.op == "Shape";
    if (!is_fixed) {
      is_fixed = true;
      for (int v : node.inputs) is_fixed = is_fixed && (v < 0 || fixed[v]);
    }
    int index = static_cast<int>(k);
    if (!is_fixed) {
      plan->nodes.push_back(index);
      if (auto st = RunNode(index, pool_arena); !st.ok()) return st;
      Release(index, last_use_);
      continue;
    }
    if (auto st = RunNode(index, plan_arena); !st.ok()) return st;
    for (int v : node.outputs) {
      fixed[v] = true;
      // Copied because runs of other shapes overwrite values_[v]; the floats themselves stay in
      // the plan's storage.
      plan->folded[v] = values_[v];
      slots_[v] = &plan->folded[v];
    }
    // A folded Shape node may be the last reader of a pooled value, so its inputs are released
    // too.
    Release(index, last_use_);
  }
  FinishPlan(plan);
  return Status::Ok();
}

Status Executor::Run(const Value& input) {
  // Also recovers buffers left busy by a run that failed midway.
  for (size_t v = 0; v < owner_.size(); ++v) Give(static_cast<int>(v));
  // Cleared before plans_ may be emptied below, so no slot keeps pointing into a destroyed plan.
  std::fill(slots_.begin(), slots_.end(), nullptr);
  for (const auto& [v, value] : graph_->constants) slots_[v] = &value;
  slots_[graph_->input] = &input;
  auto it = plans_.find(input.shape);
  if (it == plans_.end()) {
    if (plans_.size() >= kMaxPlans) plans_.clear();
    auto plan = std::make_unique<Plan>();
    Status st = BuildPlan(plan.get());
    // Only a complete plan is kept; after a failure the same shape is built afresh next time.
    if (st.ok()) plans_.emplace(input.shape, std::move(plan));
    return st;
  }
  Plan& plan = *it->second;
  for (auto& [v, value] : plan.folded) slots_[v] = &value;
  PoolArena arena(this);
  for (size_t k = 0; k < plan.nodes.size(); ++k) {
    if (auto st = RunNode(plan.nodes[k], arena); !st.ok()) return st;
    // Buffers whose last reader has run go back to the pool.
    for (int v : plan.release[k]) Give(v);
  }
  return Status::Ok();
}

}  // namespace QUESSA::detail
