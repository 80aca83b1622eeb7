// Named threads that are always joined by their owner.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qv {

// Sets the calling thread's name (cut to the 15 characters Linux keeps).
void SetThreadName(const std::string& name);
std::string CurrentThreadName();

// A thread with a name; joins on destruction, so it never outlives its owner.
class Thread {
 public:
  Thread() = default;
  Thread(std::string name, std::function<void()> fn);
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

}  // namespace qv
