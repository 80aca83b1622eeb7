#include "clock_timers.h"

#include <algorithm>

namespace qv::websocket {

namespace {
constexpr std::chrono::hours kIdle{1};  // the sleep with nothing armed; an Arm ends it early
}

ClockTimers::ClockTimers(Clock& clock, Post post) : clock_(clock), post_(std::move(post)) {}

Error ClockTimers::Start(const std::string& name) {
  auto t = Thread::Start(name, [this] { Run(); });
  if (!t.ok()) return t.error().Wrap("start " + name);
  thread_ = std::move(*t);
  return Error();
}

void ClockTimers::Stop() {
  stop_.Cancel();
  if (thread_.Joinable()) thread_.Join();
}

void ClockTimers::Arm(int slot, std::chrono::nanoseconds d, std::function<void()> fn) {
  MutexLock lock(core_->mu);
  Slot& s = core_->slots[slot];
  s.deadline = clock_.Mono() + d;
  s.generation++;
  s.armed = true;
  s.fn = std::move(fn);
  core_->wake.Cancel();
}

void ClockTimers::Cancel(int slot) {
  MutexLock lock(core_->mu);
  auto it = core_->slots.find(slot);
  if (it == core_->slots.end()) return;
  it->second.generation++;
  it->second.armed = false;
  it->second.fn = nullptr;
}

Clock::MonoTime ClockTimers::FireDue() {
  Clock::MonoTime now = clock_.Mono();
  Clock::MonoTime next = now + kIdle;
  for (auto& [id, s] : core_->slots) {
    if (!s.armed) continue;
    if (s.deadline > now) {
      next = std::min(next, s.deadline);
      continue;
    }
    s.armed = false;
    post_([core = core_, id = id, gen = s.generation, fn = std::move(s.fn)] {
      {
        MutexLock lock(core->mu);
        if (core->slots[id].generation != gen) return;  // re-armed or cancelled meanwhile
      }
      fn();
    });
  }
  return next;
}

void ClockTimers::Run() {
  while (!stop_.Cancelled()) {
    Context wake = Context::Background();
    Clock::MonoTime next;
    {
      MutexLock lock(core_->mu);
      next = FireDue();
      core_->wake.Cancel();  // a spent child leaves its parent's list
      core_->wake = stop_.Child();
      wake = core_->wake;
    }
    (void)clock_.SleepUntil(next, wake);  // woken early by a change or the stop
  }
}

}  // namespace qv::websocket
