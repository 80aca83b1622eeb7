// Mutexes and scoped locks the thread-safety analysis understands (the
// standard library's carry no annotations). Same behaviour as std::mutex,
// std::shared_mutex, std::unique_lock and std::shared_lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "qv/thread_annotations.h"

namespace qv {

class QV_CAPABILITY("mutex") Mutex {
 public:
  void Lock() QV_ACQUIRE() { m_.lock(); }
  void Unlock() QV_RELEASE() { m_.unlock(); }
  bool TryLock() QV_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tries for a moment before it sleeps: for locks held a few dozen
  // nanoseconds at a time, where the second comer would otherwise pay a
  // futex sleep and the holder a wake-up call.
  void LockSpinning() QV_ACQUIRE() {
    for (int i = 0; i < kSpinTries; ++i) {
      if (m_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    m_.lock();
  }
  // For std::scoped_lock.
  void lock() QV_ACQUIRE() { m_.lock(); }
  void unlock() QV_RELEASE() { m_.unlock(); }

 private:
  friend class CondVar;
  static constexpr int kSpinTries = 100;
  std::mutex m_;
};

// A condition variable for Mutex: std::condition_variable on the inner
// mutex, so a wait costs what it costs on std::mutex (no second lock as in
// std::condition_variable_any). Named as the standard's, to drop in.
class CondVar {
 public:
  void wait(Mutex& m) QV_REQUIRES(m) {
    std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
    cv_.wait(held);
    held.release();  // still locked: the caller's scope unlocks it
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& m, const std::chrono::time_point<Clock, Duration>& until) QV_REQUIRES(m) {
    std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
    std::cv_status s = cv_.wait_until(held, until);
    held.release();
    return s;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& m, const std::chrono::duration<Rep, Period>& d) QV_REQUIRES(m) {
    return wait_until(m, std::chrono::steady_clock::now() + d);
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

class QV_CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() QV_ACQUIRE() { m_.lock(); }
  void Unlock() QV_RELEASE() { m_.unlock(); }
  void LockShared() QV_ACQUIRE_SHARED() { m_.lock_shared(); }
  void UnlockShared() QV_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex or the write side of a SharedMutex for its scope.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QV_ACQUIRE(m) : plain_(&m) { m.Lock(); }
  explicit MutexLock(SharedMutex& m) QV_ACQUIRE(m) : shared_(&m) { m.Lock(); }
  ~MutexLock() QV_RELEASE() {
    if (plain_) plain_->Unlock();
    if (shared_) shared_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* plain_ = nullptr;
  SharedMutex* shared_ = nullptr;
};

// Holds a Mutex for its scope, taken with LockSpinning.
class QV_SCOPED_CAPABILITY SpinningLock {
 public:
  explicit SpinningLock(Mutex& m) QV_ACQUIRE(m) : m_(m) { m.LockSpinning(); }
  ~SpinningLock() QV_RELEASE() { m_.Unlock(); }
  SpinningLock(const SpinningLock&) = delete;
  SpinningLock& operator=(const SpinningLock&) = delete;

 private:
  Mutex& m_;
};

// Holds the read side of a SharedMutex for its scope.
class QV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) QV_ACQUIRE_SHARED(m) : m_(m) { m.LockShared(); }
  ~ReaderLock() QV_RELEASE() { m_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace qv
