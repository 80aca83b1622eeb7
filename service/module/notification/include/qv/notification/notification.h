// The notification centre: keeps each pushed notice's payload under a fresh
// identifier and starts the desktop client as the console user with that
// identifier; the desktop client then fetches the payload once (getNotification).
//
// The management server decides what is pushed, and a notice stays until the
// desktop client fetches it, which may be never: what is kept is bounded
// (CenterOptions), old notices expire, and every drop is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qv/clock.h"
#include "qv/error.h"

namespace qv::notification {

struct CenterOptions {
  Clock* clock = &RealClock();
  size_t max_notices = 100;            // kept at once; the oldest goes first
  size_t max_payload = 64 * 1024;      // bytes; a larger notice is refused
  std::chrono::seconds max_age{3600};  // not fetched by then: forgotten
};

// The desktop client's executable (under the system root).
inline constexpr char kDesktopClient[] = "/Applications/QuorVane.app/Contents/MacOS/QuorVane";

struct PushResult {
  std::string id;  // empty when nothing was stored
  Error err;       // the launch's error; the payload stays stored
};

class Center {
 public:
  // Starts with the three test notices ("test-system", "test-push",
  // "test-pull"), which Get never removes and the bounds leave alone.
  explicit Center(CenterOptions options = {});

  // A payload over max_payload is refused with an error (nothing stored, no
  // launch); expired notices and, past max_notices, the oldest are dropped.
  [[nodiscard]] PushResult Push(const std::string& payload);
  // The payload, once: the entry is forgotten unless its id begins with "test".
  std::optional<std::string> Get(const std::string& id);

  // Who sees the notice: the console's owner. Tests replace it.
  void SetUserLookupForTest(std::function<Result<std::string>()> f);

 private:
  struct Notice {
    std::string payload;
    Clock::MonoTime pushed;
    uint64_t order = 0;  // push order: the smallest is the oldest
  };
  Error showNotification(const std::string& id);
  // Drops expired notices and makes room for one more; with mu_ held.
  void trimLocked();

  const CenterOptions opts_;
  std::mutex mu_;  // guards notifications_, next_order_ and user_lookup_; never held during the launch
  std::map<std::string, Notice> notifications_;
  uint64_t next_order_ = 0;
  std::function<Result<std::string>()> user_lookup_;
};

// The process's centre.
Center& Share();

// A random version 4 UUID in its canonical lower-case text.
Result<std::string> NewUUID();

}  // namespace qv::notification
