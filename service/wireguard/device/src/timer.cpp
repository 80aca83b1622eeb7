// One-shot timers: each runs its expiry on a thread of its own.
#include "qv/wireguard/timer.h"

#include "qv/thread.h"

namespace qv::wireguard {

struct Timer::State {
  explicit State(Clock& c, std::function<void()> f) : clock(c), fn(std::move(f)) {}
  Clock& clock;
  std::function<void()> fn;
  mutable std::mutex mu;  // the modifying lock; also guards the wait state
  std::condition_variable cv;
  std::mutex running;  // held while an expiry runs (until it calls ReleaseRunning)
  bool pending = false;
  bool armed = false;
  bool stop = false;
  Clock::MonoTime deadline{};
  std::optional<Context> sleeping;  // cancelled to wake the thread early
  Clock::MonoTime sleepingUntil{};
};

Timer::Timer(Clock& clock, std::function<void()> expiry) : s_(std::make_shared<State>(clock, std::move(expiry))) {
  thread_ = std::thread([s = s_] {
    SetThreadName("wg-timer");
    Loop(s);
  });
}

Timer::~Timer() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
    s_->pending = false;
    if (s_->sleeping) s_->sleeping->Cancel();
  }
  s_->cv.notify_all();
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Destroyed from its own expiry: the thread holds the state and ends by
    // itself right after the expiry returns.
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void Timer::Loop(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  while (!s->stop) {
    if (!s->armed) {
      s->cv.wait(lock);
      continue;
    }
    auto now = s->clock.Mono();
    if (now >= s->deadline) {
      s->armed = false;
      lock.unlock();
      Fire(*s);
      lock.lock();
      continue;
    }
    Context ctx = Context::Background();
    s->sleeping = ctx;
    s->sleepingUntil = s->deadline;
    auto wait = s->deadline - now;
    lock.unlock();
    s->clock.Sleep(wait, ctx);
    lock.lock();
    s->sleeping.reset();
  }
}

namespace {
// The running lock of the expiry that runs on this thread, if any.
thread_local std::unique_lock<std::mutex>* tl_running = nullptr;
}  // namespace

void Timer::Fire(State& s) {
  std::unique_lock run(s.running);
  {
    std::lock_guard lock(s.mu);
    if (!s.pending || s.stop) return;
    s.pending = false;
  }
  tl_running = &run;
  s.fn();
  tl_running = nullptr;
}

void Timer::ReleaseRunning() {
  if (tl_running != nullptr && tl_running->owns_lock()) tl_running->unlock();
}

void Timer::Mod(std::chrono::nanoseconds d) {
  std::lock_guard lock(s_->mu);
  s_->pending = true;
  s_->armed = true;
  s_->deadline = s_->clock.Mono() + d;
  // A later deadline is picked up when the current sleep ends; only an
  // earlier one needs to wake the thread.
  if (s_->sleeping && s_->deadline < s_->sleepingUntil) s_->sleeping->Cancel();
  s_->cv.notify_one();
}

void Timer::Del() {
  std::lock_guard lock(s_->mu);
  s_->pending = false;
  s_->armed = false;
}

void Timer::DelSync() {
  Del();
  std::lock_guard run(s_->running);
  Del();
}

bool Timer::IsPending() const {
  std::lock_guard lock(s_->mu);
  return s_->pending;
}

std::optional<Clock::MonoTime> Timer::Deadline() const {
  std::lock_guard lock(s_->mu);
  if (!s_->pending) return std::nullopt;
  return s_->deadline;
}

}  // namespace qv::wireguard
