// Status records of user-started installs, keyed by the client's package
// key: "<status>_<unix seconds of the last change>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/clock.h"
#include "qv/error.h"
#include "qv/mutex.h"

namespace qv::appmng {

enum InstallStatus : int { kInstalling = 0, kInstallSuccess = 1, kInstallFailed = 2, kInstallUnknown = 3 };

struct DarwinInstallTaskInfo {
  int Status = 0;
  int64_t UpdatedAt = 0;  // Unix seconds
};

std::string MarshalInstallStatus(int status, Clock::WallTime now);
Result<DarwinInstallTaskInfo> UnmarshalInstallStatus(std::string_view text);

class InstallTasks {
 public:
  explicit InstallTasks(Clock& clock) : clock_(clock) {}

  // Claims the key in one step: "package is installing" while a claimed
  // install still runs; otherwise the entry becomes status 0.
  Error Claim(const std::string& key);
  void Finish(const std::string& key, int status);
  std::optional<std::string> Get(const std::string& key);
  void Delete(const std::string& key);
  // Removes finished entries older than `expiry`; an entry that does not
  // parse is passed over, never the end of the pass. The removed keys.
  std::vector<std::string> CleanExpired(std::chrono::seconds expiry);
  // Test hook: stores a raw text.
  void SetRaw(const std::string& key, const std::string& text);

 private:
  Clock& clock_;
  Mutex mu_;  // guards tasks_; a leaf lock
  std::map<std::string, std::string> tasks_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::appmng
