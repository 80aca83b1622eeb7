// An Arena for kernels run one at a time in tests: every value its own
// buffer, kept until the arena goes; the pool, when given, for the kernels.
#pragma once

#include <algorithm>
#include <deque>
#include <vector>

#include "ops.h"

namespace QUESSA::detail {

class VectorArena : public Arena {
 public:
  explicit VectorArena(WorkPool* pool = nullptr) : pool_(pool) {}
  float* Floats(Value* v, const Shape& shape) override {
    v->is_int = false;
    v->shape = shape;
    store_.emplace_back(static_cast<size_t>(std::max<int64_t>(Count(shape), 1)));
    v->f = store_.back().data();
    return v->f;
  }
  WorkPool* pool() override { return pool_; }

 private:
  WorkPool* pool_;
  std::deque<std::vector<float>> store_;
};

}  // namespace QUESSA::detail
