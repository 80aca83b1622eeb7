/*
 * Serves the desktop client's calls by looking up the policy and scanner jobs anew on each call
 * and building short-lived readers over the shared store. No policy is cached here, so a policy
 * change is seen by the next call.
 */
#include "qv/agent/av/gui/backend.h"

#include "qv/agent/av/cfg_sync.h"
#include "qv/agent/av/scanner/scanner.h"

namespace qv::agent::av {

GuiBackend::GuiBackend(jobmng::JobManager& jobs, std::shared_ptr<storage::Store> store, remediation::BoxOptions box)
    : jobs_(jobs), store_(std::move(store)), box_(std::move(box)) {}

// Null both when the sync job is not registered and when it holds no policy yet;
// AvPolicyJobRegistered tells the two apart.
std::shared_ptr<const cfg2::AVCfg> GuiBackend::Cfg() {
  auto job = GetCfgSyncCronJob(jobs_);
  return job ? job->GetCfg() : nullptr;
}

std::shared_ptr<const event::EventParser> GuiBackend::Parser() {
  return std::make_shared<event::EventParser>(Cfg(), event::ParserEnv{store_, nullptr});
}

// The box shares ownership of the parser, so the temporary made here lives as long as the box
// does.
remediation::QuarBox GuiBackend::Box() { return remediation::QuarBox(Parser(), box_); }

bool GuiBackend::AvPolicyJobRegistered() { return GetCfgSyncCronJob(jobs_) != nullptr; }

bool GuiBackend::AvEnabledByPolicy() {
  auto cfg = Cfg();
  return cfg && cfg->enable();
}

Result<std::vector<gui::AVEvent>> GuiBackend::QueryAllEvents() { return Parser()->QueryAll(); }

Result<gui::AVEvent> GuiBackend::QueryEvent(const std::string& id) { return Parser()->QueryByID(id); }

bool GuiBackend::QuarRecordExists(const std::string& id) { return Box().ChecksQuarFileExist(id); }

std::vector<gui::ZoneRecord> GuiBackend::QuarRecords() {
  std::vector<gui::ZoneRecord> out;
  auto records = Box().QueryAllFile();
  if (!records.ok()) return out;  // an unreadable store lists nothing, as an empty one
  for (const auto& r : *records) out.push_back({r.EventID, r.FilePath, r.ThreatType, r.Timestamp});
  return out;
}

Error GuiBackend::QuarFile(const gui::AVEvent& event) { return Box().QuarFile(event); }

Error GuiBackend::RecoverFile(const gui::AVEvent& event) { return Box().RecoverFile(event); }

Error GuiBackend::DeleteQuarFile(const std::string& id, const std::string& path) {
  return Box().DeleteQuarFile(id, path);
}

Error GuiBackend::ScanUserFolders(const Context& ctx) {
  auto scanner = GetScannerDaemonJob(jobs_);
  auto cfg = Cfg();
  // Both are needed: the job runs the scan and the policy sets its terms. The local pointers keep
  // both alive until RunScan returns.
  if (!scanner || !cfg) return gui::ErrScannerNil();
  scanner::RunScan(ctx, scanner::ScanRun{"start active scanning task", cfg, cfg2::CLIENT_ACTIVE_SCAN, true}, *scanner);
  return {};
}

gui::NotScannedFiles GuiBackend::NotScanned() {
  auto scanner = GetScannerDaemonJob(jobs_);
  // With no running job the answer is a zero count and no paths, the same as after a complete
  // scan.
  if (!scanner) return {};
  scanner::NotScanned n = scanner->LastNotScanned();
  return {n.count, std::move(n.paths)};
}

}  // namespace qv::agent::av
