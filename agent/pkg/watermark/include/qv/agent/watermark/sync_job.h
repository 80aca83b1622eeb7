// The watermark policy sync: every 600 s (and at once on a login change) the
// policy is fetched, kept in the store under "watermark_cfg" for the times the
// server cannot be reached, and the viewer job is replaced or removed when the
// policy or the text it yields changes. Runs never overlap (run_mu_ is held
// for a whole run; it is the only lock of the job).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cfg/v1/screen_watermark.pb.h"
#include "qv/agent/jobmng/job.h"
#include "qv/agent/jobmng/manager.h"
#include "qv/agent/storage/store.h"
#include "qv/agent/watermark/options.h"
#include "qv/agent/watermark/viewer_job.h"

namespace qv::agent::watermark {

inline constexpr const char* kSyncJobName = "WATERMARK_CFG_SYNC_CRONJOB";
inline constexpr const char* kStoreKey = "watermark_cfg";
inline constexpr std::chrono::seconds kSyncInterval{600};

using ScreenWatermarkCfg = quorvane::ostralune::cfg::v1::ScreenWatermarkCfg;

struct SyncOptions {
  jobmng::JobManager* jobs = nullptr;  // where the viewer job is registered
  std::shared_ptr<storage::Store> store;
  // The default management-server client's FetchScreenWatermarkCfg when null.
  std::function<Result<ScreenWatermarkCfg>(const Context&)> fetch;
  std::function<bool()> is_login;  // the login context's flag when null
  ParseEnv parse;                  // clock and addresses of the text
  ViewerJobOptions viewer;
  Clock* clock = nullptr;  // first due time; the real clock when null
};

class CfgSyncCronJob : public jobmng::BaseCronJob {
 public:
  explicit CfgSyncCronJob(SyncOptions opt);
  void Do(const Context& ctx) override;
  // Applies the held policy again (nothing without one).
  Error RestoreWatermark();
  // Forgets the policy, deletes the stored copy and stops the viewer.
  void HandleLogoutEvent();

 private:
  std::optional<ScreenWatermarkCfg> FetchNewScreenWatermarkCfg(const Context& ctx);
  bool NeedUpdate(const ScreenWatermarkCfg& fetched) const;
  Error UpdateWatermark(const ScreenWatermarkCfg& cfg);
  bool IsLogin() const;

  SyncOptions opt_;
  std::mutex run_mu_;  // one run at a time; guards the two fields below
  std::optional<ScreenWatermarkCfg> watermark_cfg_;
  std::string current_text_;
};

}  // namespace qv::agent::watermark
