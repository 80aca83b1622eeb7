// The agent's one store, opened by start-up: the package-level operations
// every feature uses, logging on the KV logger, and the GC daemon job.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/agent/jobmng/job.h"
#include "qv/agent/storage/store.h"

namespace qv::agent::storage {

inline constexpr const char* kDBPath = "/usr/local/quorvane/data/kv";

// Opens the store; the handle stays until Close.
Error Init(const std::string& folder, const std::string& key, Duration rotation, Duration gc_period,
           Clock& clock = RealClock());
// The open store, or nullptr.
std::shared_ptr<Store> DB();
// Closes the store; later operations fail with ErrClosed.
void Close();

Result<bool> Exists(std::string_view key);
Result<Bytes> GetItemCopy(std::string_view key);
Error SetItem(std::string_view key, std::string_view value, Duration ttl);
Error DeleteItem(std::string_view key);
Result<std::vector<Bytes>> QueryAll(std::string_view prefix);

// Every GC period: drops expired entries, returns free pages, and rotates the
// data key when due.
class GCDaemonJob : public jobmng::StandardDaemonJob {
 public:
  explicit GCDaemonJob(std::shared_ptr<Store> store, Clock& clock = RealClock());

 protected:
  void Run(const Context& job_ctx) override;

 private:
  std::shared_ptr<Store> store_;
  Clock& clock_;
};

inline constexpr const char* kGCDaemonJobName = "KV_GC_DAEMONJOB";
inline constexpr int64_t kGCDaemonJobPriority = 100;

}  // namespace qv::agent::storage
