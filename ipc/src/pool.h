// Read chunks shared by the events read into them, and a fixed ring: what
// keeps steady-state traffic free of allocations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qv/mutex.h"

namespace qv::ipc {

// Bodies up to this size stay in the chunk they were read into; a larger
// one gets a buffer of its own. A chunk is renewed when less than this is
// left at its end, so an unfinished frame always fits in the next.
inline constexpr size_t kChunkSize = 64 * 1024;
inline constexpr size_t kInlineBodyMax = 16 * 1024;

struct Chunk {
  std::atomic<uint32_t> refs{0};
  uint8_t bytes[kChunkSize];
};

class ChunkPool;

// One reference on a chunk; the last one gone gives the chunk back.
class ChunkRef {
 public:
  ChunkRef() = default;
  ChunkRef(Chunk* c, ChunkPool* pool) : c_(c), pool_(pool) {}
  ChunkRef(ChunkRef&& o) noexcept : c_(std::exchange(o.c_, nullptr)), pool_(o.pool_) {}
  ChunkRef& operator=(ChunkRef&& o) noexcept {
    if (this != &o) {
      Reset();
      c_ = std::exchange(o.c_, nullptr);
      pool_ = o.pool_;
    }
    return *this;
  }
  ChunkRef(const ChunkRef&) = delete;
  ChunkRef& operator=(const ChunkRef&) = delete;
  ~ChunkRef() { Reset(); }

  ChunkRef Share() const {
    c_->refs.fetch_add(1, std::memory_order_relaxed);
    return ChunkRef(c_, pool_);
  }
  // True when no other reference is left: nobody reads its bytes.
  bool Alone() const { return c_->refs.load(std::memory_order_acquire) == 1; }
  uint8_t* bytes() const { return c_->bytes; }
  explicit operator bool() const { return c_ != nullptr; }
  inline void Reset();

 private:
  Chunk* c_ = nullptr;
  ChunkPool* pool_ = nullptr;
};

// Free chunks, a few kept; the rest are freed.
class ChunkPool {
 public:
  explicit ChunkPool(size_t keep) : keep_(keep) {}
  ~ChunkPool() {
    for (Chunk* c : free_) delete c;
  }
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  ChunkRef Get() {
    Chunk* c = nullptr;
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        c = free_.back();
        free_.pop_back();
      }
    }
    if (!c) c = new Chunk;
    c->refs.store(1, std::memory_order_relaxed);
    return ChunkRef(c, this);
  }
  void Put(Chunk* c) {
    {
      MutexLock lock(mu_);
      if (free_.size() < keep_) {
        free_.push_back(c);
        return;
      }
    }
    delete c;
  }

 private:
  const size_t keep_;
  Mutex mu_;
  std::vector<Chunk*> free_ QV_GUARDED_BY(mu_);
};

void ChunkRef::Reset() {
  if (c_ && c_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_->Put(c_);
  c_ = nullptr;
}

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
