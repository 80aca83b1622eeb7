// What the desktop client's service needs of the rest of the agent: the
// scanning service's module state, the antivirus policy job, the stored
// events, the quarantine box and its records, the scan of the user's folders
// and its stop, and a few facts of the machine. The agent joins these to its
// antivirus jobs; tests give a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "event/v2/av_event.pb.h"
#include "qv/agent/helper/system.h"
#include "qv/context.h"
#include "qv/error.h"

namespace qv::agent::gui {

using AVEvent = ::quorvane::ostralune::event::v2::AVEvent;

struct ModuleStatus {
  bool av_enabled = false;
  bool edlp_enabled = false;
};

// One quarantine record as the zone lists it.
struct ZoneRecord {
  std::string event_id;
  std::string file_path;
  int threat_type = 0;
  uint64_t timestamp = 0;  // Unix seconds of the quarantine
};

// Files the latest scan of the user's folders could not scan in full: how
// many, and the paths of the first of them.
struct NotScannedFiles {
  uint64_t count = 0;
  std::vector<std::string> paths;
};

// The scanning service's answer to a stop request.
struct StopReply {
  bool success = false;
  std::string message;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The scanning service's module state (FetchQuorvaneShieldStatus).
  virtual Result<ModuleStatus> FetchModuleStatus() = 0;

  // Whether the antivirus policy job is registered; every event and
  // quarantine method answers "failed to fetch av cfg" without it.
  virtual bool AvPolicyJobRegistered() = 0;
  // Whether the held antivirus / data-loss-prevention policy is present and
  // enabled (the Full Disk Access check probes only when one is).
  virtual bool AvEnabledByPolicy() = 0;
  virtual bool DlpEnabledByPolicy() = 0;
  // Whether the audit source that data-loss prevention reads is up.
  virtual bool DlpReceiving() { return true; }

  // Stored events in key order; undecodable records are skipped.
  virtual Result<std::vector<AVEvent>> QueryAllEvents() = 0;
  // The event stored under `id`, or the store's not-found error.
  virtual Result<AVEvent> QueryEvent(const std::string& id) = 0;

  // The quarantine box.
  virtual bool QuarRecordExists(const std::string& id) = 0;
  virtual std::vector<ZoneRecord> QuarRecords() = 0;  // newest first
  virtual Error QuarFile(const AVEvent& event) = 0;
  // Restores to the event's own path.
  virtual Error RecoverFile(const AVEvent& event) = 0;
  virtual Error DeleteQuarFile(const std::string& id, const std::string& path) = 0;

  // Runs the scan of the console user's folders with the held policy (scan
  // mode CLIENT_ACTIVE_SCAN, creator "Client Task", depth 3, stoppable),
  // handing threats to the running scanner job; returns when the stream ends
  // or `ctx` is cancelled. ErrScannerNil when no scanner job runs.
  virtual Error ScanUserFolders(const Context& ctx) = 0;
  // What the scan of the user's folders that ended last could not scan in
  // full (the scanning service answered success false for those files).
  virtual NotScannedFiles NotScanned() { return {}; }
  // Sends AntiVirusStopScanning: the scanning service ends every stoppable
  // scan, whoever started it. The error is a transport error only.
  virtual Result<StopReply> StopScanning(const Context& ctx) = 0;

  // Machine facts of the Full Disk Access check.
  virtual Result<helper::OSVersion> OsVersion() = 0;
  // Home folder of the console user; "" when unknown.
  virtual std::string ConsoleHomeDir() = 0;
};

// "scanner is nil": antivirus is off by policy, the user is logged out, or
// the jobs were removed.
const Error& ErrScannerNil();

// An event id as the agent makes them: 32 lower-case hexadecimal digits.
// Ids from requests that are not of this form name nothing.
bool ValidEventId(const std::string& id);

}  // namespace qv::agent::gui
