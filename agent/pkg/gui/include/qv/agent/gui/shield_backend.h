// The part of the GUI service's backend the agent has without its antivirus
// jobs: module state and the stop through the scanning-service client, the
// macOS version and the console user's home. Until the antivirus policy job
// is joined in, no policy job is registered, so every event and quarantine
// method answers "failed to fetch av cfg" and a launched scan returns at once.
#pragma once

#include <memory>

#include "qv/agent/gui/backend.h"

namespace qv::agent::gui {

class ShieldBackend : public Backend {
 public:
  Result<ModuleStatus> FetchModuleStatus() override;
  bool AvPolicyJobRegistered() override { return false; }
  bool AvEnabledByPolicy() override { return false; }
  bool DlpEnabledByPolicy() override { return false; }
  bool DlpReceiving() override;  // the registered audit controller's state
  Result<std::vector<AVEvent>> QueryAllEvents() override { return std::vector<AVEvent>{}; }
  Result<AVEvent> QueryEvent(const std::string& id) override;
  bool QuarRecordExists(const std::string&) override { return false; }
  std::vector<ZoneRecord> QuarRecords() override { return {}; }
  Error QuarFile(const AVEvent&) override;
  Error RecoverFile(const AVEvent&) override;
  Error DeleteQuarFile(const std::string&, const std::string&) override { return {}; }
  Error ScanUserFolders(const Context&) override { return ErrScannerNil(); }
  Result<StopReply> StopScanning(const Context& ctx) override;
  Result<helper::OSVersion> OsVersion() override { return helper::ReadOSSemanticVersion(); }
  std::string ConsoleHomeDir() override;
};

}  // namespace qv::agent::gui
