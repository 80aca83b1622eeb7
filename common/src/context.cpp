#include "qv/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qv {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks Cancel took out and has not finished yet, and the thread that
  // runs them: RemoveCallback waits for its callback, so the caller may free
  // what the callback touches as soon as it returns.
  std::set<uint64_t> running;
  std::thread::id canceller;
  int fd = -1;  // made on first WakeFd()

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void Cancel() {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
      for (const auto& [id, _] : cbs) running.insert(id);
      canceller = std::this_thread::get_id();
      if (fd >= 0) {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) {
      fn();
      {
        std::lock_guard lock(mu);
        running.erase(id);
      }
      cv.notify_all();
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  uint64_t id = OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  // When the child is cancelled first, drop its hook on the parent so long
  // lived parents do not collect dead callbacks.
  std::weak_ptr<State> parent = s_;
  child->callbacks.emplace(0, [parent, id] {
    if (auto p = parent.lock()) {
      std::lock_guard lock(p->mu);
      p->callbacks.erase(id);
    }
  });
  return Context(child);
}

void Context::Cancel() const { s_->Cancel(); }

bool Context::Cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->cancelled; });
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->cancelled; });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::unique_lock lock(s_->mu);
  s_->callbacks.erase(id);
  if (s_->canceller == std::this_thread::get_id()) return;  // called from a callback
  s_->cv.wait(lock, [&] { return s_->running.count(id) == 0; });
}

int Context::WakeFd() const {
  std::lock_guard lock(s_->mu);
  if (s_->fd < 0) {
    s_->fd = ::eventfd(s_->cancelled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->fd;
}

}  // namespace qv
