// The desktop client's service joined to the antivirus jobs: events and
// quarantine records from the store, the quarantine box, and the scan of the
// user's folders handed to the running scanner job. What the scanning
// service answers by itself (module state, stop) and the machine's facts
// come from the shield backend it extends.
#pragma once

#include <memory>

#include "cfg/v2/av.pb.h"
#include "qv/agent/av/remediation/quar_box.h"
#include "qv/agent/gui/shield_backend.h"
#include "qv/agent/jobmng/manager.h"
#include "qv/agent/storage/store.h"

namespace qv::agent::av {

class GuiBackend : public gui::ShieldBackend {
 public:
  // jobs: where the antivirus jobs are registered; store: the event store.
  GuiBackend(jobmng::JobManager& jobs, std::shared_ptr<storage::Store> store,
             remediation::BoxOptions box = {});

  bool AvPolicyJobRegistered() override;
  bool AvEnabledByPolicy() override;
  Result<std::vector<gui::AVEvent>> QueryAllEvents() override;
  Result<gui::AVEvent> QueryEvent(const std::string& id) override;
  bool QuarRecordExists(const std::string& id) override;
  std::vector<gui::ZoneRecord> QuarRecords() override;
  Error QuarFile(const gui::AVEvent& event) override;
  Error RecoverFile(const gui::AVEvent& event) override;
  Error DeleteQuarFile(const std::string& id, const std::string& path) override;
  Error ScanUserFolders(const Context& ctx) override;
  gui::NotScannedFiles NotScanned() override;  // the running scanner job's record

 private:
  // The held policy (null when none), and readers over the store with it.
  std::shared_ptr<const ::quorvane::ostralune::cfg::v2::AVCfg> Cfg();
  std::shared_ptr<const event::EventParser> Parser();
  remediation::QuarBox Box();

  jobmng::JobManager& jobs_;
  const std::shared_ptr<storage::Store> store_;
  const remediation::BoxOptions box_;
};

}  // namespace qv::agent::av
