// Runs a Graph. For every input shape it keeps a plan: the values that depend
// on shapes only (Shape/Slice/Concat/Cast chains, Constant outputs, anything
// computed from weights alone) are folded once, the rest run in graph order
// with buffers drawn from a pool and returned after each value's last use, so
// a repeated shape allocates nothing.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "graph.h"
#include "ops.h"

namespace QUESSA::detail {

class Executor {
 public:
  // Checks that every operator has a kernel at the graph's operator set;
  // the graph must outlive this.
  static Status Create(const Graph* graph, std::unique_ptr<Executor>* out);
  // Workers the kernels may use (null: none); must outlive the runs.
  void set_pool(WorkPool* pool) { pool_workers_ = pool; }
  // The kernels to run (see SupportedIsa).
  void set_isa(Isa isa) { isa_ = isa; }

  // Runs on input (its buffer stays the caller's).
  Status Run(const Value& input);
  // Valid until the next Run.
  const Value& Output(size_t k) const { return *slots_[graph_->outputs[k]]; }
  size_t PoolBytes() const { return pool_bytes_; }

 private:
  struct Plan {
    std::vector<int> nodes;          // nodes left to run, graph order
    std::vector<std::vector<int>> release;  // per entry of nodes: values done after it
    std::map<int, Value> folded;
    std::deque<std::vector<float>> storage;
  };
  struct Buffer {
    std::unique_ptr<float[]> data;
    size_t cap = 0;
    bool busy = false;
  };
  class PoolArena;
  class PlanArena;

  explicit Executor(const Graph* graph);
  Status BuildPlan(Plan* plan);
  Status RunNode(int index, Arena& arena);
  void Release(int node, const std::vector<int>& last_use);
  void FinishPlan(Plan* plan) const;
  float* Take(int value, size_t count);
  void Give(int value);

  const Graph* graph_;
  std::vector<Kernel> kernels_;
  std::vector<int> last_use_;        // per value: last node reading it (graph order)
  std::map<Shape, std::unique_ptr<Plan>> plans_;
  std::vector<Value> values_;        // this run's values
  std::vector<const Value*> slots_;  // where each value is read from
  std::vector<Buffer> pool_;
  std::vector<int> owner_;           // per value: pool index or -1
  size_t pool_bytes_ = 0;
  WorkPool* pool_workers_ = nullptr;
  Isa isa_ = Isa::kBlas;
  std::set<const Value*> weights_;  // the graph's constants
  std::map<std::pair<const Value*, int64_t>, std::vector<float>> packed_;  // see Arena::Packed
};

}  // namespace QUESSA::detail
