// Named threads that are always joined by their owner.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "qv/error.h"

namespace qv {

// Sets the calling thread's name (cut to the 15 characters Linux keeps).
void SetThreadName(const std::string& name);
std::string CurrentThreadName();

// A thread with a name; joins on destruction, so it never outlives its owner.
class Thread {
 public:
  Thread() = default;
  // Throws std::system_error when no thread can be started; code that must
  // survive that (one thread per peer, per connection ...) uses Start.
  Thread(std::string name, std::function<void()> fn);
  // Starts fn on a new thread, or says why it could not (EAGAIN when the
  // process or the system may not start another one).
  static Result<Thread> Start(std::string name, std::function<void()> fn);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { Join(); }

  void Join();
  bool Joinable() const { return t_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::thread t_;
};

// Tests only: while set, Start asks the hook first and fails with EAGAIN,
// as the system would, when it answers false. nullptr removes it.
using ThreadStartHook = bool (*)(const std::string& name);
void SetThreadStartHookForTesting(ThreadStartHook hook);

}  // namespace qv
