// The timer scheduler: one thread, a binary min-heap of deadlines.
#include "qv/wireguard/timer.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "qv/context.h"
#include "qv/mutex.h"

namespace qv::wireguard {

namespace {
constexpr size_t kNotArmed = static_cast<size_t>(-1);
}  // namespace

struct TimerScheduler::Entry {
  explicit Entry(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
  // Held while the expiry runs (until it calls ReleaseRunning); taken before
  // Core::mu, never after. It guards no field: DelSync takes it to wait for
  // a running expiry.
  qv::Mutex running;
  // The rest is guarded by Core::mu (of the scheduler the timer is on; the
  // analysis cannot name another object's lock, so this stays a comment).
  bool pending = false;      // armed, or taken off the heap and about to run
  size_t index = kNotArmed;  // place in the heap
  Clock::MonoTime deadline{};
};

struct TimerScheduler::Core {
  explicit Core(Clock& c) : clock(c) {}

  Clock& clock;
  mutable qv::Mutex mu;  // guards everything below and each Entry's fields
  qv::CondVar idle;  // the thread waits here while nothing is armed
  std::vector<std::shared_ptr<Entry>> heap QV_GUARDED_BY(mu);
  bool stop QV_GUARDED_BY(mu) = false;
  std::optional<Context> sleeping QV_GUARDED_BY(mu);  // cancelled to wake the thread early
  Clock::MonoTime sleepingUntil QV_GUARDED_BY(mu){};

  void Swap(size_t a, size_t b) QV_REQUIRES(mu) {
    std::swap(heap[a], heap[b]);
    heap[a]->index = a;
    heap[b]->index = b;
  }
  void SiftUp(size_t i) QV_REQUIRES(mu) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!(heap[i]->deadline < heap[parent]->deadline)) return;
      Swap(i, parent);
      i = parent;
    }
  }
  void SiftDown(size_t i) QV_REQUIRES(mu) {
    for (;;) {
      size_t least = i;
      for (size_t child : {2 * i + 1, 2 * i + 2}) {
        if (child < heap.size() && heap[child]->deadline < heap[least]->deadline) least = child;
      }
      if (least == i) return;
      Swap(i, least);
      i = least;
    }
  }
  void Arm(const std::shared_ptr<Entry>& e, Clock::MonoTime deadline) QV_REQUIRES(mu) {
    e->deadline = deadline;
    if (e->index == kNotArmed) {
      e->index = heap.size();
      heap.push_back(e);
    }
    SiftUp(e->index);
    SiftDown(e->index);
    if (e->index != 0) return;
    // A new earliest deadline: wake the thread if it sleeps past it.
    if (sleeping && deadline < sleepingUntil) sleeping->Cancel();
    idle.notify_one();
  }
  void Disarm(Entry& e) QV_REQUIRES(mu) {
    if (e.index == kNotArmed) return;
    size_t i = e.index;
    Swap(i, heap.size() - 1);
    e.index = kNotArmed;
    heap.pop_back();
    if (i < heap.size()) {
      SiftUp(i);
      SiftDown(i);
    }
  }

  void Loop() QV_EXCLUDES(mu);
  void Fire(Entry& e) QV_EXCLUDES(mu);
};

namespace {
// The running lock of the expiry that runs on this thread, if any. A
// std::unique_lock because ReleaseRunning, called from inside the expiry,
// may release it before Fire returns: a hand-off the analysis cannot follow
// (it sees no lock taken through std::unique_lock).
thread_local std::unique_lock<qv::Mutex>* tl_running = nullptr;
}  // namespace

void TimerScheduler::Core::Loop() {
  qv::MutexLock lock(mu);
  while (!stop) {
    if (heap.empty()) {
      idle.wait(mu);
      continue;
    }
    Clock::MonoTime until = heap.front()->deadline;
    if (until <= clock.Mono()) {
      std::shared_ptr<Entry> e = heap.front();  // alive even if its timer goes
      Disarm(*e);
      mu.Unlock();
      Fire(*e);
      e.reset();
      mu.Lock();
      continue;
    }
    Context ctx = Context::Background();
    sleeping = ctx;
    sleepingUntil = until;
    mu.Unlock();
    (void)clock.SleepUntil(until, ctx);  // woken early or not, the heap is looked at again
    mu.Lock();
    sleeping.reset();
  }
}

void TimerScheduler::Core::Fire(Entry& e) {
  std::unique_lock run(e.running);
  {
    qv::MutexLock l(mu);
    // Deleted, armed again or stopped since it left the heap.
    if (!e.pending || e.index != kNotArmed || stop) return;
    e.pending = false;
  }
  tl_running = &run;
  e.fn();
  tl_running = nullptr;
}

TimerScheduler::TimerScheduler(Clock& clock) : core_(std::make_shared<Core>(clock)) {}

qv::Error TimerScheduler::Start(std::string threadName) {
  if (thread_.Joinable()) return {};
  auto t = qv::Thread::Start(std::move(threadName), [core = core_] { core->Loop(); });
  if (!t.ok()) return t.error();
  thread_ = std::move(*t);
  return {};
}

void TimerScheduler::Stop() {
  {
    qv::MutexLock l(core_->mu);
    core_->stop = true;
    if (core_->sleeping) core_->sleeping->Cancel();
  }
  core_->idle.notify_all();
  thread_.Join();
}

size_t TimerScheduler::Armed() const {
  qv::MutexLock l(core_->mu);
  return core_->heap.size();
}

Timer::Timer(TimerScheduler& scheduler, std::function<void()> expiry)
    : core_(scheduler.core_), entry_(std::make_shared<TimerScheduler::Entry>(std::move(expiry))) {}

Timer::~Timer() { Del(); }

void Timer::ReleaseRunning() {
  if (tl_running != nullptr && tl_running->owns_lock()) tl_running->unlock();
}

void Timer::Mod(std::chrono::nanoseconds d) {
  qv::MutexLock l(core_->mu);
  entry_->pending = true;
  core_->Arm(entry_, core_->clock.Mono() + d);
}

void Timer::Del() {
  qv::MutexLock l(core_->mu);
  entry_->pending = false;
  core_->Disarm(*entry_);
}

void Timer::DelSync() {
  Del();
  // From inside its own expiry there is nothing to wait for.
  if (tl_running != nullptr && tl_running->mutex() == &entry_->running) return;
  qv::MutexLock run(entry_->running);
  Del();
}

bool Timer::IsPending() const {
  qv::MutexLock l(core_->mu);
  return entry_->pending;
}

std::optional<Clock::MonoTime> Timer::Deadline() const {
  qv::MutexLock l(core_->mu);
  if (!entry_->pending) return std::nullopt;
  return entry_->deadline;
}

}  // namespace qv::wireguard
