// Cancellation scopes. A Context is a cheap shared handle; cancelling a scope
// cancels every child made from it, never its parent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

class Context {
 public:
  // A scope that is never cancelled unless Cancel is called on it.
  static Context Background();

  // A child scope: cancelled when this one is, or by its own Cancel.
  Context Child() const;

  void Cancel() const;
  bool Cancelled() const;

  // Blocks until cancelled or until the time has passed. True when cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until cancelled.
  void Wait() const;

  // Runs fn once when the scope is cancelled (at once if it already is).
  // Returns an id for RemoveCallback. Callbacks run on the cancelling thread
  // and must not block.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Once it returns the callback will not run and is not running (a Cancel
  // under way on another thread is waited for), so what it uses may go.
  void RemoveCallback(uint64_t id) const;

  // A descriptor that becomes readable once the scope is cancelled, for
  // poll()-based loops. Owned by the scope.
  int WakeFd() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace qv
