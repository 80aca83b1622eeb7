// Deadlines on a qv::Clock for a connection whose I/O runs on an event loop
// (asio's own timers follow the real steady clock, which a test cannot
// move). One thread sleeps on the clock until the earliest deadline and
// hands each expiry to `post`, which queues it on the loop.
//
// Slots are armed and cancelled from the loop's thread. An expiry runs only
// if its slot was neither re-armed nor cancelled after it was queued, so a
// cancelled deadline never acts, whatever the order in which the loop sees
// things.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/thread.h"

namespace qv::websocket {

class ClockTimers {
 public:
  using Post = std::function<void(std::function<void()>)>;

  ClockTimers(Clock& clock, Post post);
  ~ClockTimers() { Stop(); }
  ClockTimers(const ClockTimers&) = delete;
  ClockTimers& operator=(const ClockTimers&) = delete;

  // Starts the sleeping thread under `name`.
  Error Start(const std::string& name);
  // Ends and joins the thread; nothing armed runs afterwards.
  void Stop();
  // (Re-)arms `slot` to run fn once the clock has moved d past now.
  void Arm(int slot, std::chrono::nanoseconds d, std::function<void()> fn);
  void Cancel(int slot);

 private:
  struct Slot {
    Clock::MonoTime deadline{};
    uint64_t generation = 0;
    bool armed = false;
    std::function<void()> fn;
  };
  struct Core {
    Mutex mu;  // a leaf: guards slots and wake; never held while an expiry runs
    std::map<int, Slot> slots QV_GUARDED_BY(mu);
    Context wake QV_GUARDED_BY(mu) = Context::Background();  // cancelled when the earliest deadline may have moved
  };

  void Run();
  // Queues every slot that is due; the next deadline to sleep to.
  Clock::MonoTime FireDue() QV_REQUIRES(core_->mu);

  Clock& clock_;
  const Post post_;
  const std::shared_ptr<Core> core_ = std::make_shared<Core>();
  Context stop_ = Context::Background().Child();
  Thread thread_;
};

}  // namespace qv::websocket
