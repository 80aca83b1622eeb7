/*
 * Runs a function on a named thread and reports a failed start as an error value. Start consults a
 * process-wide hook first, then constructs the Thread, whose new thread names itself before
 * calling the function.
 */
#include "qv/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace qv {

// Linux allows 16 bytes with the terminator and refuses longer names, hence the cut to 15.
void SetThreadName(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::string CurrentThreadName() {
  char buf[32] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

Thread::Thread(std::string name, std::function<void()> fn) : name_(std::move(name)) {
  // Captures a copy of the name, not this, so the Thread can be moved while it runs.
  t_ = std::thread([n = name_, f = std::move(fn)] {
    SetThreadName(n);
    f();
  });
}

namespace {
std::atomic<ThreadStartHook> g_startHook{nullptr};
}  // namespace

void SetThreadStartHookForTesting(ThreadStartHook hook) { g_startHook.store(hook); }

Result<Thread> Thread::Start(std::string name, std::function<void()> fn) {
  ThreadStartHook hook = g_startHook.load();
  // Built before name is moved away below.
  std::string what = "start thread " + name;
  if (hook != nullptr && !hook(name)) return ErrnoError(what, EAGAIN);
  try {
    return Thread(std::move(name), std::move(fn));
  } catch (const std::system_error& e) {
    return ErrnoError(what, e.code().value());
  }
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the program.
    Join();
    name_ = std::move(other.name_);
    t_ = std::move(other.t_);
  }
  return *this;
}

void Thread::Join() {
  if (!t_.joinable()) return;
  // A thread that drops its own handle cannot join itself.
  if (t_.get_id() == std::this_thread::get_id()) {
    t_.detach();
  } else {
    t_.join();
  }
}

}  // namespace qv
