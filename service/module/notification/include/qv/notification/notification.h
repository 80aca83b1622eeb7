// The notification centre: keeps each pushed notice's payload under a fresh
// identifier and starts the desktop client as the console user with that
// identifier; the desktop client then fetches the payload once (getNotification).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qv/error.h"

namespace qv::notification {

// The desktop client's executable (under the system root).
inline constexpr char kDesktopClient[] = "/Applications/QuorVane.app/Contents/MacOS/QuorVane";

struct PushResult {
  std::string id;  // empty when nothing was stored
  Error err;       // the launch's error; the payload stays stored
};

class Center {
 public:
  // Starts with the three test notices ("test-system", "test-push",
  // "test-pull"), which Get never removes.
  Center();

  [[nodiscard]] PushResult Push(const std::string& payload);
  // The payload, once: the entry is forgotten unless its id begins with "test".
  std::optional<std::string> Get(const std::string& id);

  // Who sees the notice: the console's owner. Tests replace it.
  void SetUserLookupForTest(std::function<Result<std::string>()> f);

 private:
  Error showNotification(const std::string& id);

  std::mutex mu_;  // guards notifications_ and user_lookup_; never held during the launch
  std::map<std::string, std::string> notifications_;
  std::function<Result<std::string>()> user_lookup_;
};

// The process's centre.
Center& Share();

// A random version 4 UUID in its canonical lower-case text.
Result<std::string> NewUUID();

}  // namespace qv::notification
