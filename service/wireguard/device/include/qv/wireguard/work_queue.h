// Queues and signals of the packet path. A ring of fixed size whose producers
// either never wait (Offer) or wait for room (Put), whose consumers wait for an item, for Close, or for one of a few
// one-slot flags raised on the queue (so a task can wait on "item or flush or
// new key pair" in one sleep).
//
// Locks: a queue's and a pool's lock are leaves, held only for their own
// fields (a pool makes a new item after releasing it); a queue's is taken
// spinning (qv::SpinningLock), being held for a few pointer moves at a time.
#pragma once

#include <sys/mman.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <new>
#include <type_traits>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <thread>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <algorithm>
#include <vector>

#include "qv/mutex.h"

namespace qv::wireguard {

// Sleeping on a 32-bit word: Linux futexes, the standard library's atomic
// wait elsewhere. FutexWait returns at once when the word no longer holds
// `seen`, after a wake-up or spuriously (true), or after `timeout` (false).
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
#if defined(__linux__)
inline bool FutexWait(std::atomic<uint32_t>& word, uint32_t seen,
                      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  timespec ts{};
  if (timeout) {
    ts.tv_sec = static_cast<time_t>(timeout->count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout->count() % 1000000000);
  }
  long r = syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, timeout ? &ts : nullptr, nullptr, 0);
  return !(r == -1 && errno == ETIMEDOUT);
}
inline void FutexWake(std::atomic<uint32_t>& word, int n) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}
#else
inline bool FutexWait(std::atomic<uint32_t>& word, uint32_t seen,
                      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  if (!timeout) {
    word.wait(seen);
    return true;
  }
  auto until = std::chrono::steady_clock::now() + *timeout;
  while (word.load() == seen) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}
inline void FutexWake(std::atomic<uint32_t>& word, int) { word.notify_all(); }
#endif

// Where a queue's sleepers wait: a counter that every wake-up bumps, slept
// on with a futex. A sleeper lets go of the queue's lock and takes it back
// spinning; a condition variable takes it back marked contended, so that
// the sleeper's next unlock makes a futex call even with nobody waiting,
// one more system call per wake-up.
class SleepEvent {
 public:
  // The caller holds `mu`; returns holding it again, after a wake-up, a
  // spurious return or `timeout` (false then).
  bool Wait(qv::Mutex& mu, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) QV_REQUIRES(mu) {
    uint32_t seen = seq_.load(std::memory_order_relaxed);
    mu.Unlock();
    bool woken = FutexWait(seq_, seen, timeout);
    mu.LockSpinning();
    return woken;
  }
  void Notify(int n) {
    seq_.fetch_add(1, std::memory_order_release);
    FutexWake(seq_, n);
  }
  void NotifyAll() { Notify(INT32_MAX); }

 private:
  std::atomic<uint32_t> seq_{0};
};

template <class T>
class WorkQueue {
 public:
  // `chunk`: how many items a consumer takes per wake-up (TakeMany with
  // room for that many); a burst put at once wakes one consumer per chunk
  // of it, not all of them.
  explicit WorkQueue(size_t capacity, size_t chunk = 1) : ring_(capacity), chunk_(std::max<size_t>(1, chunk)) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Adds without waiting; false when full or closed.
  bool Offer(T v) QV_EXCLUDES(mu_) {
    size_t wake = 0;
    bool in;
    {
      qv::SpinningLock lock(mu_);
      in = PushLocked(v, wake);
    }
    Wake(wake);
    return in;
  }

  // Adds, waiting while the ring is full: back-pressure on the producer in
  // place of a dropped packet. False once closed.
  bool Put(T v) QV_EXCLUDES(mu_) {
    size_t wake = 0;
    bool in;
    {
      qv::SpinningLock lock(mu_);
      ++putWaiters_;
      while (!closed_ && size_ >= ring_.size()) room_.Wait(mu_);
      --putWaiters_;
      in = PushLocked(v, wake);
    }
    Wake(wake);
    return in;
  }

  // As Put, but gives up after `wait` (false then, and when closed).
  template <class Duration>
  bool PutFor(T v, Duration wait) QV_EXCLUDES(mu_) {
    size_t wake = 0;
    bool in;
    {
      qv::SpinningLock lock(mu_);
      ++putWaiters_;
      auto until = std::chrono::steady_clock::now() + wait;
      while (!closed_ && size_ >= ring_.size()) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero() ||
            !room_.Wait(mu_, std::chrono::duration_cast<std::chrono::nanoseconds>(left)))
          break;
      }
      --putWaiters_;
      in = PushLocked(v, wake);
    }
    Wake(wake);
    return in;
  }

  // Puts the items in order, waiting for room as Put does; returns how many
  // went in (fewer only once closed). One lock and one wake-up per stretch
  // that fits instead of one per item.
  size_t PutAll(std::span<T> items) QV_EXCLUDES(mu_) {
    size_t done = 0;
    // Each pass wakes the consumers of what it put before the next waits
    // for the room they make.
    while (done < items.size()) {
      size_t wake = 0;
      bool closed;
      {
        qv::SpinningLock lock(mu_);
        ++putWaiters_;
        while (!closed_ && size_ >= ring_.size()) room_.Wait(mu_);
        --putWaiters_;
        closed = closed_;
        if (!closed) done += PushManyLocked(items.subspan(done), wake);
      }
      Wake(wake);
      if (closed) break;
    }
    return done;
  }

  // Waits for room as Put does, then adds as many of the items as fit, in
  // order, without waking a consumer: for items that are not ready yet,
  // whose maker calls Nudge once they are. Returns how many (0 once closed).
  size_t PutSomeQuiet(std::span<T> items) QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    ++putWaiters_;
    while (!closed_ && size_ >= ring_.size()) room_.Wait(mu_);
    --putWaiters_;
    if (closed_) return 0;
    return PushManyQuietLocked(items);
  }
  // Wakes a sleeping consumer while items wait (one wake-up on its way is
  // enough).
  void Nudge() QV_EXCLUDES(mu_) {
    size_t wake = 0;
    {
      qv::SpinningLock lock(mu_);
      if (size_ > 0 && Unsignaled() > 0) {
        ++signaled_;
        wake = 1;
      }
    }
    Wake(wake);
  }

  // As many of the items as fit, in order, without waiting (none once
  // closed); returns how many.
  size_t OfferAll(std::span<T> items) QV_EXCLUDES(mu_) {
    size_t n = 0, wake = 0;
    {
      qv::SpinningLock lock(mu_);
      if (!closed_) n = PushManyLocked(items, wake);
    }
    Wake(wake);
    return n;
  }

  std::optional<T> TryTake() QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    return PopLocked();
  }

  // Takes up to out.size() items without waiting; returns how many.
  size_t TryTakeMany(std::span<T> out) QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    return PopManyLocked(out);
  }

  // Waits for an item. nullopt once closed (items left can still be taken
  // with TryTake) or when a flag of `wake` is raised (see TakeFlags).
  std::optional<T> Take(uint32_t wake = 0) QV_EXCLUDES(mu_) {
    SpinForItem();
    qv::SpinningLock lock(mu_);
    ++waiters_;
    while (size_ == 0 && !closed_ && (flags_ & wake) == 0) WaitLocked();
    --waiters_;
    if ((flags_ & wake) != 0 || closed_) return std::nullopt;
    return PopLocked();
  }

  // Waits as Take does, then takes up to out.size() items in one go;
  // returns how many (0 when Take would give nullopt).
  size_t TakeMany(std::span<T> out, uint32_t wake = 0) QV_EXCLUDES(mu_) {
    SpinForItem();
    size_t n = 0, next = 0;
    {
      qv::SpinningLock lock(mu_);
      ++waiters_;
      while (size_ == 0 && !closed_ && (flags_ & wake) == 0) WaitLocked();
      --waiters_;
      if ((flags_ & wake) != 0 || closed_) return 0;
      n = PopManyLocked(out);
      // More than this consumer's share arrived: the next sleeper takes it.
      if (size_ > 0 && Unsignaled() > 0) {
        ++signaled_;
        next = 1;
      }
    }
    Wake(next);
    return n;
  }

  // Waits as Take does but leaves the item queued, for a consumer that
  // takes under a lock of its own: true when one is there (false once
  // closed or when a flag of `wake` is raised). No spin: for a queue that
  // is mostly empty.
  bool Await(uint32_t wake = 0) QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    ++waiters_;
    while (size_ == 0 && !closed_ && (flags_ & wake) == 0) WaitLocked();
    --waiters_;
    return !closed_ && (flags_ & wake) == 0;
  }

  // Waits until one of the flags in `mask` is raised or the queue is closed;
  // consumes and returns the raised flags (0 when closed).
  uint32_t WaitFlags(uint32_t mask) QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    ++waiters_;
    while (!closed_ && (flags_ & mask) == 0) WaitLocked();
    --waiters_;
    if (closed_) return 0;
    return ConsumeLocked(mask);
  }

  // Raising a raised flag does nothing.
  void Raise(uint32_t flag) QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    flags_ |= flag;
    signaled_ = static_cast<size_t>(waiters_);
    if (waiters_ > 0) items_.NotifyAll();
  }
  uint32_t TakeFlags(uint32_t mask) QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    return ConsumeLocked(mask);
  }

  void Close() QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    closed_ = true;
    signaled_ = static_cast<size_t>(waiters_);
    items_.NotifyAll();
    room_.NotifyAll();
  }
  // Opens a closed queue again, without flags (items left stay queued).
  void Reopen() QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    closed_ = false;
    flags_ = 0;
  }
  // True while the ring is empty and a consumer sleeps in Take: it holds
  // nothing it took earlier. Meaningful to a queue's only producer, who
  // knows nothing can arrive meanwhile.
  bool ConsumerIdle() const QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    return size_ == 0 && waiters_ > 0 && !closed_;
  }
  bool Closed() const QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    return closed_;
  }
  size_t Size() const QV_EXCLUDES(mu_) {
    qv::SpinningLock lock(mu_);
    return size_;
  }
  // The ring is never resized, so its size needs no lock.
  size_t Capacity() const QV_NO_THREAD_SAFETY_ANALYSIS { return ring_.size(); }

 private:
  // The Push functions add to `wake` how many sleeping consumers to wake
  // (Wake, once the lock is released: a consumer woken under it would only
  // block again on the lock). Sleepers not yet promised a wake-up count.
  bool PushLocked(T& v, size_t& wake) QV_REQUIRES(mu_) {
    if (closed_ || size_ == ring_.size()) return false;
    ring_[(head_ + size_) % ring_.size()] = std::move(v);
    ++size_;
    ready_.store(size_, std::memory_order_relaxed);
    if (Unsignaled() > 0 && spinners_.load() == 0) {
      ++signaled_;
      ++wake;
    }
    return true;
  }
  size_t PushManyQuietLocked(std::span<T> items) QV_REQUIRES(mu_) {
    size_t n = std::min(items.size(), ring_.size() - size_);
    for (size_t i = 0; i < n; ++i) ring_[(head_ + size_ + i) % ring_.size()] = std::move(items[i]);
    size_ += n;
    ready_.store(size_, std::memory_order_relaxed);
    return n;
  }
  size_t PushManyLocked(std::span<T> items, size_t& wake) QV_REQUIRES(mu_) {
    size_t n = PushManyQuietLocked(items);
    if (n > 0) {
      size_t more = std::min(Unsignaled(), (n + chunk_ - 1) / chunk_);
      if (more > 0 && spinners_.load() > 0) --more;  // the spinner takes the first chunk
      signaled_ += more;
      wake += more;
    }
    return n;
  }
  void Wake(size_t n) {
    if (n > 0) items_.Notify(static_cast<int>(n));
  }
  // Sleeping consumers no wake-up is on its way to: a consumer already
  // woken (not yet running) is not woken again.
  size_t Unsignaled() const QV_REQUIRES(mu_) {
    size_t w = static_cast<size_t>(waiters_);
    return w > signaled_ ? w - signaled_ : 0;
  }
  void WaitLocked() QV_REQUIRES(mu_) {
    items_.Wait(mu_);
    if (signaled_ > 0) --signaled_;
  }
  size_t PopManyLocked(std::span<T> out) QV_REQUIRES(mu_) {
    size_t n = std::min(out.size(), size_);
    for (size_t i = 0; i < n; ++i) {
      out[i] = std::move(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
    }
    size_ -= n;
    ready_.store(size_, std::memory_order_relaxed);
    if (n > 0 && putWaiters_ > 0) room_.NotifyAll();
    return n;
  }
  std::optional<T> PopLocked() QV_REQUIRES(mu_) {
    if (size_ == 0) return std::nullopt;
    std::optional<T> out(std::move(ring_[head_]));
    head_ = (head_ + 1) % ring_.size();
    --size_;
    ready_.store(size_, std::memory_order_relaxed);
    if (putWaiters_ > 0) room_.Notify(1);
    return out;
  }
  uint32_t ConsumeLocked(uint32_t mask) QV_REQUIRES(mu_) {
    uint32_t got = flags_ & mask;
    flags_ &= ~mask;
    return got;
  }
  // Packets come in bursts: a short spin before sleeping saves a wake-up
  // (a futex call and a context switch) when the next one is close behind.
  // Bounded in time, not in rounds: a pause takes from a few to tens of
  // nanoseconds depending on the processor, and spinning longer than a
  // wake-up costs burns more than it saves.
  //
  // One consumer spins at a time, and a producer wakes no sleeper for what
  // the spinner will take: consumers that all spin rush the lock together
  // when an item comes, and the losers pay a futex call each for nothing.
  // The spinner leaves the count before it takes the lock, and a producer
  // reads the count under the lock, so one that saw it spinning queued its
  // item before the spinner looks under the lock: nothing is left behind.
  void SpinForItem() {
    if (ready_.load(std::memory_order_relaxed) != 0) return;
    int none = 0;
    if (!spinners_.compare_exchange_strong(none, 1)) return;
    auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (bool spin = true; spin;) {
      for (int i = 0; i < 16; ++i) {
        if (ready_.load(std::memory_order_relaxed) != 0) {
          spin = false;
          break;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      if (spin && std::chrono::steady_clock::now() >= until) spin = false;
    }
    spinners_.store(0);
  }
  static constexpr auto kSpinTime = std::chrono::microseconds(5);

  std::atomic<size_t> ready_{0};  // size_, read without the lock by SpinForItem
  std::atomic<int> spinners_{0};  // consumers in SpinForItem (at most one)
  mutable qv::Mutex mu_;
  SleepEvent items_;  // consumers waiting for an item or a flag
  SleepEvent room_;   // producers waiting for room
  std::vector<T> ring_ QV_GUARDED_BY(mu_);
  const size_t chunk_;
  size_t head_ QV_GUARDED_BY(mu_) = 0;
  size_t size_ QV_GUARDED_BY(mu_) = 0;
  int waiters_ QV_GUARDED_BY(mu_) = 0;
  size_t signaled_ QV_GUARDED_BY(mu_) = 0;  // of waiters_: woken, not yet running
  int putWaiters_ QV_GUARDED_BY(mu_) = 0;
  uint32_t flags_ QV_GUARDED_BY(mu_) = 0;
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

// A lock that one task takes and another releases: an element is locked when
// it is queued and unlocked by the worker that processed it. Unlocking
// makes a system call only when someone sleeps on the lock (the standard
// library's atomic wait on a bool wakes through a shared table, with a
// system call nearly every time).
class ElementLock {
 public:
  void Lock() {
    uint32_t c = kFree;
    if (state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire)) return;
    // A worker is usually close to done: a short spin before sleeping.
    for (int i = 0; i < kSpin; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      c = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(c, kLocked, std::memory_order_acquire))
        return;
    }
    // From here on the state says someone may sleep, so Unlock wakes.
    c = state_.exchange(kSleeper, std::memory_order_acquire);
    while (c != kFree) {
      Sleep();
      c = state_.exchange(kSleeper, std::memory_order_acquire);
    }
  }
  // For a record coming back from the free list.
  void Reset() { state_.store(kFree); }
  void Unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleeper) WakeOne();
  }

 private:
  static constexpr uint32_t kFree = 0, kLocked = 1, kSleeper = 2;
  static constexpr int kSpin = 64;
  void Sleep() { (void)FutexWait(state_, kSleeper); }
  void WakeOne() { FutexWake(state_, 1); }
  std::atomic<uint32_t> state_{kFree};
};

// Hands locked elements to the queue of the task that takes them in order
// (its owner), without waking it, and then to the workers' queue; the worker
// done with them wakes the owner (WorkerDone), so the owner wakes once per
// batch, when it can go on, not once when the batch is queued and again
// when it is ready. Each stretch that fits the owner's queue goes to the
// workers before the next waits for room, so the owner never waits on an
// element stuck behind the caller: a full owner queue waits only for the
// owner, a full workers' queue only for the workers. Both refuse only once
// closed (stopping): an element in neither goes back through `put`; one in
// the owner's queue only is dropped and released for the owner to put back.
template <class E, class PutBack>
void QueueForOwnerThenWorkers(WorkQueue<E*>& workers, WorkQueue<E*>& owner, std::span<E*> elems, PutBack put) {
  for (E* e : elems) e->owner = &owner;
  size_t done = 0;
  while (done < elems.size()) {
    std::span<E*> rest = elems.subspan(done);
    size_t queued = owner.PutSomeQuiet(rest);  // 0 only once closed
    size_t working = workers.PutAll(rest.first(queued));
    if (working < queued) {
      for (size_t i = working; i < queued; ++i) {
        rest[i]->Drop();
        rest[i]->mutex.Unlock();
      }
      owner.Nudge();
    }
    if (queued == 0 || working < queued) {
      for (size_t i = queued; i < rest.size(); ++i) put(rest[i]);
      return;
    }
    done += queued;
  }
}

// A worker is done with elems[i]: releases it to its owner, waking the owner
// at the end of each stretch of one owner's elements. The wake-up comes
// before the release, so the owner (and the peer it belongs to, whose stop
// waits for every element in its queue) is still there.
template <class E>
void WorkerDone(std::span<E*> elems, size_t i) {
  E* e = elems[i];
  if (i + 1 == elems.size() || elems[i + 1]->owner != e->owner) e->owner->Nudge();
  e->mutex.Unlock();
}

// A free list with a ceiling: Get makes a new zeroed item while fewer than
// `limit` exist, else waits for one to come back (or gives up when `abort`
// is set), so memory stays flat under sustained load.
template <class T>
class Pool {
 public:
  explicit Pool(size_t limit) : limit_(limit) {}
  Pool(const Pool&) = delete;
  ~Pool() {
    for (T* p : free_) Free(p);
  }

  // nullptr only when `abort` became true while waiting.
  T* Get(const std::atomic<bool>* abort = nullptr) QV_EXCLUDES(mu_) {
    {
      qv::MutexLock lock(mu_);
      while (free_.empty() && made_ >= limit_) {
        if (abort != nullptr && abort->load()) return nullptr;
        cv_.wait_for(mu_, std::chrono::milliseconds(50));
      }
      if (!free_.empty()) {
        T* p = free_.back();
        free_.pop_back();
        return p;
      }
      ++made_;
    }
    return Make();
  }

  // As Get for each slot of `out`, taking what is free under one lock;
  // returns how many it filled (fewer only when `abort` became true while
  // waiting: those filled are the caller's).
  size_t GetMany(std::span<T*> out, const std::atomic<bool>* abort = nullptr) QV_EXCLUDES(mu_) {
    size_t got = 0, fresh = 0;
    {
      qv::MutexLock lock(mu_);
      while (got < out.size()) {
        size_t take = std::min(free_.size(), out.size() - got);
        for (size_t i = 0; i < take; ++i) {
          out[got++] = free_.back();
          free_.pop_back();
        }
        for (; got < out.size() && made_ < limit_; ++made_) {
          out[got++] = nullptr;  // made below, outside the lock
          ++fresh;
        }
        if (got == out.size()) break;
        if (abort != nullptr && abort->load()) break;
        cv_.wait_for(mu_, std::chrono::milliseconds(50));
      }
    }
    for (size_t i = 0; fresh > 0 && i < got; ++i) {
      if (out[i] == nullptr) {
        out[i] = Make();
        --fresh;
      }
    }
    return got;
  }

  void Put(T* p) QV_EXCLUDES(mu_) {
    if (p == nullptr) return;
    {
      qv::MutexLock lock(mu_);
      free_.push_back(p);
    }
    cv_.notify_one();
  }

  // As Put for each, under one lock.
  void PutMany(std::span<T* const> items) QV_EXCLUDES(mu_) {
    if (items.empty()) return;
    {
      qv::MutexLock lock(mu_);
      for (T* p : items) {
        if (p != nullptr) free_.push_back(p);
      }
    }
    cv_.notify_all();
  }

  size_t Made() const QV_EXCLUDES(mu_) {
    qv::MutexLock lock(mu_);
    return made_;
  }

 private:
  // Large plain buffers come zeroed from the kernel page by page, so a
  // buffer costs memory only for the bytes packets have touched.
  static constexpr bool kMapped = std::is_trivially_default_constructible_v<T> && sizeof(T) >= 16384;
  static T* Make() {
    if constexpr (kMapped) {
      void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(p);
    } else {
      return new T();
    }
  }
  static void Free(T* p) {
    if constexpr (kMapped) {
      munmap(p, sizeof(T));
    } else {
      delete p;
    }
  }

  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  std::vector<T*> free_ QV_GUARDED_BY(mu_);
  size_t made_ QV_GUARDED_BY(mu_) = 0;
  const size_t limit_;
};

}  // namespace qv::wireguard
