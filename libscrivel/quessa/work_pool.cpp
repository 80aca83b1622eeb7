#include "work_pool.h"

#include <pthread.h>

#include <utility>

namespace QUESSA::detail {
namespace {

// How long a worker looks for the next job before it sleeps: the kernels of
// one network follow each other within microseconds.
constexpr int kSpins = 20000;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Jobs of more parts run on the calling thread alone.
constexpr int kMaxParts = 0xFFFF;

uint32_t Generation(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
int Count(uint64_t state) { return static_cast<int>((state >> 16) & 0xFFFF); }
int Next(uint64_t state) { return static_cast<int>(state & 0xFFFF); }

}  // namespace

WorkPool::WorkPool(int threads) {
  for (int k = 1; k < threads; ++k) workers_.emplace_back([this] { Work(); });
}

WorkPool::~WorkPool() {
  {
    qv::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkPool::Run(int parts, const std::function<void(int)>& fn) {
  if (parts <= 0) return;
  if (workers_.empty() || parts == 1 || parts > kMaxParts) {
    for (int k = 0; k < parts; ++k) fn(k);
    return;
  }
  fn_ = &fn;
  parts_ = parts;
  finished_.store(0, std::memory_order_relaxed);
  uint32_t gen = Generation(state_.load(std::memory_order_relaxed)) + 1;
  state_.store(uint64_t{gen} << 32 | uint64_t(parts) << 16, std::memory_order_release);
  {
    qv::MutexLock lock(mu_);
    if (sleepers_ > 0) wake_.notify_all();
  }
  Take(gen);
  for (int k = 0; k < kSpins && finished_.load(std::memory_order_acquire) < parts; ++k) Pause();
  std::exception_ptr failed;
  {
    qv::MutexLock lock(mu_);
    waiting_ = true;
    while (finished_.load(std::memory_order_acquire) < parts) done_.wait(mu_);
    waiting_ = false;
    std::swap(failed, failed_);
  }
  if (failed) std::rethrow_exception(failed);
}

void WorkPool::Take(uint32_t gen) {
  int done = 0;
  uint64_t s = state_.load(std::memory_order_acquire);
  while (Generation(s) == gen) {
    int part = Next(s);
    if (part >= Count(s)) break;
    if (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) continue;
    try {
      (*fn_)(part);
    } catch (...) {  // out of memory in a kernel: the caller throws it
      qv::MutexLock lock(mu_);
      if (!failed_) failed_ = std::current_exception();
    }
    ++done;
    s = state_.load(std::memory_order_acquire);
  }
  if (done > 0) Finished(done);
}

void WorkPool::Finished(int count) {
  // Read before the count goes in: the next job may start once it is.
  int parts = parts_;
  if (finished_.fetch_add(count, std::memory_order_acq_rel) + count < parts) return;
  qv::MutexLock lock(mu_);
  if (waiting_) done_.notify_one();
}

void WorkPool::Work() {
  pthread_setname_np(pthread_self(), "quessa-work");
  uint32_t seen = 0;
  for (;;) {
    uint32_t gen = seen;
    for (int k = 0; k < kSpins && (gen = Generation(state_.load(std::memory_order_acquire))) == seen; ++k) Pause();
    if (gen == seen) {
      qv::MutexLock lock(mu_);
      ++sleepers_;
      while (!stop_ && (gen = Generation(state_.load(std::memory_order_acquire))) == seen) wake_.wait(mu_);
      --sleepers_;
      if (stop_) return;
    }
    seen = gen;
    Take(gen);
  }
}

}  // namespace QUESSA::detail
