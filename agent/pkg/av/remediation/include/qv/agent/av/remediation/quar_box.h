// The quarantine box: moves an event's file into the scanning service's
// quarantine and back, and keeps one record per quarantined copy in the
// agent's store under "av_quar_v2_<entry id>". An entry id is the event id,
// "_" and random digits, so a second quarantine at the same path gets a copy
// (and a record) of its own and never overwrites the first. A file is only
// quarantined while it still has the content the event was made for.
//
// A box holds no mutable state: any number of threads may use one box.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/agent/av/event/event.h"
#include "qv/agent/bridge/shield/daemon_job.h"
#include "qv/agent/remind/reminder.h"
#include "qv/context.h"
#include "qv/error.h"

namespace qv::agent::av::remediation {

namespace ev2 = event::ev2;

inline constexpr std::string_view kQuarKeyPrefix = "av_quar_v2_";

const Error& ErrorFileDuplicated();  // "file duplicated in quar box"
const Error& ErrorFileNotExist();    // "file not exist"
const Error& ErrorFileChanged();     // "file content differs from the detected one"

struct QuarRecord {
  std::string EventID;
  std::string FilePath;
  std::string FileHash;
  int32_t ThreatType = 0;
  int32_t ThreatLevel = 0;
  uint64_t Timestamp = 0;
  std::string EntryID;  // the name of the quarantined copy
};

// JSON with the keys event_id, file_path, file_hash, threat_type,
// threat_level, timestamp, entry_id in this order.
std::string EncodeRecord(const QuarRecord& r);
// Refuses text that is not such an object or has fields of other types.
Result<QuarRecord> DecodeRecord(std::string_view text);

struct BoxOptions {
  Context ctx = Context::Background();  // handed to every scanning-service call
  // The scanning-service client; the agent's default one when null.
  std::shared_ptr<bridge::shield::ShieldDaemonJob> shield;
  // Starts the desktop client for Remind (never as root); Remind fails
  // without one.
  std::shared_ptr<remind::Reminder> reminder;
};

class QuarBox {
 public:
  QuarBox(std::shared_ptr<const event::EventParser> parser, BoxOptions opt);

  Error QuarFile(const ev2::AVEvent& ev) const;
  // Restores the quarantined copy of the event's content (the newest copy
  // of the event when none has it) to its path.
  Error RecoverFile(const ev2::AVEvent& ev) const;
  // Deletes the newest quarantined copy of the event.
  Error DeleteQuarFile(const std::string& event_id, const std::string& file_path) const;
  bool ChecksQuarFileExist(const std::string& event_id) const;
  // All records, newest first.
  Result<std::vector<QuarRecord>> QueryAllFile() const;
  // Starts the desktop client as the console user with the event's notice
  // (through the reminder, which does not wait for the client to end).
  Error Remind(const ev2::AVEvent& ev) const;

  // One record made now for the event, with a fresh entry id.
  QuarRecord NewQuarRecord(const ev2::AVEvent& ev) const;

 private:
  std::shared_ptr<bridge::shield::ShieldDaemonJob> Shield() const;
  // Records of one event, newest first.
  std::vector<QuarRecord> RecordsOf(const std::string& event_id) const;
  Error DeleteRecord(const QuarRecord& r) const;

  std::shared_ptr<const event::EventParser> parser_;
  BoxOptions opt_;
};

// One call each of the three quarantine methods of the scanning service.
Error AVEngineQuarFile(bridge::shield::ShieldDaemonJob* shield, const std::string& uuid, const std::string& path,
                       const Context& ctx);
Error AVEngineRecoverFile(bridge::shield::ShieldDaemonJob* shield, const std::string& uuid, const std::string& path,
                          const Context& ctx);
Error AVEngineDeleteQuarFile(bridge::shield::ShieldDaemonJob* shield, const std::string& uuid,
                             const std::string& path, const Context& ctx);

}  // namespace qv::agent::av::remediation
