// A fixed-size ring that keeps the latest values of a series. One slot
// always stays free, so a ring of n slots holds at most n - 1 values; a push
// into a full ring drops the oldest value. No lock: the owner serialises
// access. Beside it, the statistics a ring's samples are summarised with.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "qv/error.h"

namespace qv::queue {

// "queue empty"
Error ErrQueueEmpty();

// Largest, smallest and mean value of a series; 0 for an empty one.
double Max(std::span<const double> values);
double Min(std::span<const double> values);
double Avg(std::span<const double> values);

template <class T>
class Queue {
 public:
  // max_size slots, at least 1.
  explicit Queue(size_t max_size) : array_(max_size < 1 ? 1 : max_size) {}

  void Push(T v) {
    if (IsFull()) head_ = Next(head_);
    array_[tail_] = std::move(v);
    tail_ = Next(tail_);
  }
  Result<T> Pop() {
    if (IsEmpty()) return ErrQueueEmpty();
    T v = std::move(array_[head_]);
    array_[head_] = T{};
    head_ = Next(head_);
    return v;
  }
  Result<T> Peek() const {
    if (IsEmpty()) return ErrQueueEmpty();
    return array_[head_];
  }
  // Oldest first.
  std::vector<T> ListQueue() const {
    std::vector<T> out;
    out.reserve(Size());
    for (size_t i = head_; i != tail_; i = Next(i)) out.push_back(array_[i]);
    return out;
  }
  bool IsFull() const { return Next(tail_) == head_; }
  bool IsEmpty() const { return head_ == tail_; }
  size_t Size() const { return (tail_ + array_.size() - head_) % array_.size(); }
  size_t MaxSize() const { return array_.size(); }

 private:
  size_t Next(size_t i) const { return (i + 1) % array_.size(); }

  std::vector<T> array_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace qv::queue
