// The antivirus event reporter: every 300 s the stored events not yet
// reported, whose file is still in place, go to the management server in one
// request; what the server took is then marked reported, each event only
// while its stored content is still the one sent. Events of files that are
// gone are deleted, unless the file went into quarantine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "event/v2/av_event.pb.h"
#include "qv/agent/av/event/event.h"
#include "qv/agent/g/context.h"
#include "qv/agent/jobmng/job.h"

namespace qv::agent::av::reporter {

namespace ev2 = event::ev2;
namespace cfg2 = event::cfg2;

inline constexpr const char* kReporterJobName = "AV_EVENT_REPORTER_CRONJOB";
inline constexpr std::chrono::seconds kReportInterval{300};

struct ReporterEnv {
  std::shared_ptr<storage::Store> store;
  Clock* clock = nullptr;  // first due time; the real clock when null
  // Sends the request; the default management-server client when null.
  std::function<Error(const Context&, const ev2::AVEventRequest&)> report;
  // The login context; g::LoadParentProcCtx when null.
  std::function<std::shared_ptr<const g::ParentProcCtx>()> login;
};

class EventReporter : public jobmng::BaseCronJob {
 public:
  EventReporter(std::shared_ptr<const cfg2::AVCfg> cfg, ReporterEnv env);
  void Do(const Context& ctx) override;

 private:
  std::shared_ptr<const cfg2::AVCfg> cfg_;
  ReporterEnv env_;
};

}  // namespace qv::agent::av::reporter
