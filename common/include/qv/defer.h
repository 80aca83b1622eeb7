// Runs a step when the scope ends, however it ends (return or exception):
// the one way a task marks itself done in a WaitGroup, clears its state or
// cancels its context on the way out.
//
//   qv::Defer done([&] { wg.Done(); });
#pragma once

#include <utility>

namespace qv {

template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace qv
