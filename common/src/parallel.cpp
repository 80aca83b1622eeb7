#include "qv/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "qv/thread.h"

namespace qv {

Error RunBounded(const std::string& name, size_t count, size_t workers, const std::function<void(size_t)>& fn,
                 const Context& ctx) {
  if (count == 0) return Error();
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards failed
  Error failed;
  auto work = [&] {
    for (;;) {
      if (ctx.Cancelled()) return;
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        fn(i);
      } catch (const std::exception& e) {
        next.store(count);  // no more items: the caller learns of the fault
        std::lock_guard lock(mu);
        if (failed.ok()) failed = Error(name + ": " + e.what());
      }
    }
  };
  Error refused;
  {
    std::vector<Thread> threads;
    const size_t want = std::clamp<size_t>(workers, 1, count);
    for (size_t k = 0; k < want; k++) {
      auto t = Thread::Start(name, work);
      if (!t.ok()) {
        refused = t.error();
        break;  // the started ones take the rest
      }
      threads.push_back(std::move(*t));
    }
    if (threads.empty()) return refused;
  }  // every thread is joined here
  return failed;
}

}  // namespace qv
