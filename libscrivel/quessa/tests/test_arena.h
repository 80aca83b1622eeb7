// An Arena for kernels run one at a time in tests: every value its own
// buffer, kept until the arena goes; the pool, when given, and the kernels
// to run (the widest this processor has unless told).
#pragma once

#include <algorithm>
#include <deque>
#include <vector>

#include "ops.h"

namespace QUESSA::detail {

class VectorArena : public Arena {
 public:
  explicit VectorArena(WorkPool* pool = nullptr, Isa isa = SupportedIsa(Isa::kAvx512)) : pool_(pool), isa_(isa) {}
  float* Floats(Value* v, const Shape& shape) override {
    v->is_int = false;
    v->shape = shape;
    store_.emplace_back(static_cast<size_t>(std::max<int64_t>(Count(shape), 1)));
    v->f = store_.back().data();
    return v->f;
  }
  WorkPool* pool() override { return pool_; }
  Isa isa() override { return isa_; }

 private:
  WorkPool* pool_;
  Isa isa_;
  std::deque<std::vector<float>> store_;
};

}  // namespace QUESSA::detail
