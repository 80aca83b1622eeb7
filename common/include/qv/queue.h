// Bounded multi-producer multi-consumer queue, the counterpart of a buffered
// Go channel: non-blocking Offer, blocking Put that gives up on cancellation,
// Close, and Take / TakeEither for one or two queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "qv/context.h"

namespace qv {

// Lets one waiter sleep on several queues at once.
class QueueSignal {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }
  uint64_t Seq() {
    std::lock_guard lock(mu_);
    return seq_;
  }
  // Waits until Notify was called after `seen`, or the timeout passes.
  void WaitChange(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return seq_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds without waiting; false when full or closed (the value is dropped).
  bool Offer(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    Wake();
    return true;
  }

  // Waits for room; false when the queue is closed or ctx is cancelled first.
  bool Put(T v, const Context& ctx) {
    std::unique_lock lock(mu_);
    while (!closed_ && items_.size() >= cap_) {
      if (ctx.Cancelled()) return false;
      not_full_.wait_for(lock, kPoll);
    }
    if (closed_) return false;
    items_.push_back(std::move(v));
    lock.unlock();
    Wake();
    return true;
  }

  // Takes the oldest value without waiting.
  std::optional<T> TryTake() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  // Waits for a value; nullopt when closed and drained, or ctx cancelled.
  std::optional<T> Take(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (items_.empty()) {
      if (closed_ || ctx.Cancelled()) return std::nullopt;
      not_empty_.wait_for(lock, kPoll);
    }
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return out;
  }

  // Like Take with a limit on the wait.
  std::optional<T> TakeFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; }) || items_.empty())
      return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return out;
  }

  // After Close, Offer and Put fail; values already queued can still be taken.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    Wake();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool Drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

  void Watch(std::shared_ptr<QueueSignal> s) {
    std::lock_guard lock(mu_);
    watchers_.push_back(std::move(s));
  }
  void Unwatch(const std::shared_ptr<QueueSignal>& s) {
    std::lock_guard lock(mu_);
    std::erase(watchers_, s);
  }

 private:
  static constexpr std::chrono::milliseconds kPoll{50};  // re-checks cancellation

  void Wake() {
    not_empty_.notify_one();
    std::vector<std::shared_ptr<QueueSignal>> ws;
    {
      std::lock_guard lock(mu_);
      ws = watchers_;
    }
    for (auto& w : ws) w->Notify();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<std::shared_ptr<QueueSignal>> watchers_;
};

// Waits on two queues at once and takes from whichever has a value first
// (the first queue wins a tie). monostate when ctx is cancelled or both
// queues are closed and drained.
template <class A, class B>
std::variant<std::monostate, A, B> TakeEither(BoundedQueue<A>& a, BoundedQueue<B>& b, const Context& ctx) {
  auto sig = std::make_shared<QueueSignal>();
  a.Watch(sig);
  b.Watch(sig);
  std::variant<std::monostate, A, B> out;
  while (!ctx.Cancelled()) {
    uint64_t seen = sig->Seq();
    if (auto v = a.TryTake()) {
      out.template emplace<1>(std::move(*v));
      break;
    }
    if (auto v = b.TryTake()) {
      out.template emplace<2>(std::move(*v));
      break;
    }
    if (a.Drained() && b.Drained()) break;
    sig->WaitChange(seen, std::chrono::milliseconds(50));
  }
  a.Unwatch(sig);
  b.Unwatch(sig);
  return out;
}

}  // namespace qv
