// Free lists and a fixed ring: what keeps steady-state traffic
// free of allocations.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::ipc {

// Hands out a free element or a new one and takes elements back. The free
// list's room is reserved up front, so returning never allocates; elements
// beyond that room are freed.
template <class T>
class Pool {
 public:
  explicit Pool(size_t keep) { free_.reserve(keep); }
  std::unique_ptr<T> Get() {
    {
      std::lock_guard lock(mu_);  // guards free_
      if (!free_.empty()) {
        auto v = std::move(free_.back());
        free_.pop_back();
        return v;
      }
    }
    return std::make_unique<T>();
  }
  void Put(std::unique_ptr<T> v) {
    if (!v) return;
    std::lock_guard lock(mu_);
    if (free_.size() < free_.capacity()) free_.push_back(std::move(v));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

// A bounded FIFO over a fixed array; the caller holds the lock.
template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : slots_(capacity) {}
  bool Full() const { return count_ == slots_.size(); }
  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  // Leaves `v` untouched when full.
  bool Push(T&& v) {
    if (Full()) return false;
    slots_[(head_ + count_) % slots_.size()] = std::move(v);
    count_++;
    return true;
  }
  // Puts `v` ahead of everything queued; leaves it untouched when full.
  bool PushFront(T&& v) {
    if (Full()) return false;
    head_ = (head_ + slots_.size() - 1) % slots_.size();
    slots_[head_] = std::move(v);
    count_++;
    return true;
  }
  const T& Peek() const { return slots_[head_]; }
  T Pop() {
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    count_--;
    return v;
  }

 private:
  std::vector<T> slots_;
  size_t head_ = 0, count_ = 0;
};

}  // namespace qv::ipc
