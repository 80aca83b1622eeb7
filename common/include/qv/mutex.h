// Mutexes and scoped locks the thread-safety analysis understands (the
// standard library's carry no annotations). Same behaviour as std::mutex,
// std::shared_mutex, std::unique_lock and std::shared_lock.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "qv/thread_annotations.h"

namespace qv {

class QV_CAPABILITY("mutex") Mutex {
 public:
  void Lock() QV_ACQUIRE() { m_.lock(); }
  void Unlock() QV_RELEASE() { m_.unlock(); }
  bool TryLock() QV_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For std::condition_variable_any and std::scoped_lock.
  void lock() QV_ACQUIRE() { m_.lock(); }
  void unlock() QV_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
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
