// Antivirus events: one stored event per detected file path. A scan result
// that is neither clean nor white-listed becomes an `AVEvent` (id = MD5 of
// the path), stored encoded under "av_event_v2_<id>" in the agent's store.
//
// Concurrency: a parser holds only read-only fields and may be used from any
// number of threads. Save and MarkReported each read and write in one store
// transaction (the store serialises transactions), so a report marking an
// event never replaces a newer detection saved meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/v2/av.pb.h"
#include "event/v2/av_event.pb.h"
#include "proto/quorvane_shield.pb.h"
#include "qv/agent/storage/store.h"
#include "qv/clock.h"
#include "qv/error.h"

namespace qv::agent::av::event {

namespace cfg2 = ::quorvane::ostralune::cfg::v2;
namespace ev2 = ::quorvane::ostralune::event::v2;
namespace shieldpb = ::quorvane::ostralune::shield::v1;

inline constexpr std::string_view kEventKeyPrefix = "av_event_v2_";
inline constexpr const char* kScanFiles = "SCAN_FILES";
inline constexpr const char* kScanProcess = "SCAN_PROCESS";

// "parse malware name error": no malware info of the result has a threat
// type the policy configures.
const Error& ErrorParseMalwareName();

// One threat found by a scan, tagged with the scan's data.
struct ResultWithTaskInfo {
  std::string ObjectType;
  int32_t ScanMode = 0;
  std::string ScanId;
  int32_t OnAccessScanScene = 0;
  int32_t ScheduleScanScene = 0;
  uint64_t Timestamp = 0;
  std::shared_ptr<const shieldpb::AntiVirusScanResult> Result;
};

// Threat type of an engine's malware type ("Trojan" looks at the name).
cfg2::AVThreatType ThreatTypeMap(std::string_view malware_name, std::string_view malware_type);

// MD5 of a text as 32 lower-case hex digits; the event id of a path.
std::string Md5Hex(std::string_view text);
// "_" + MD5 of the path + "_" + the file's MD5 (66 characters).
std::string ObjectHash(std::string_view path, std::string_view file_md5);
// ObjectHash with the file's MD5 read now.
Result<std::string> GenFileHash(const std::string& path);
// Media type from the file's content ("text/plain", "application/x-dosexec" ...).
Result<std::string> DetectMediaType(const std::string& path);
// The same of a file already open (read from its current offset, which is
// restored).
Result<std::string> DetectMediaTypeFd(int fd, const std::string& what);

// Store key of an event id.
std::string EventKey(std::string_view event_id);
// Checked decoding of a stored event.
Result<ev2::AVEvent> DecodeEvent(std::string_view bytes);

struct ParserEnv {
  std::shared_ptr<storage::Store> store;  // where events live
  Clock* clock = nullptr;                 // creation times; the real clock when null
};

class EventParser {
 public:
  // An absent policy has no threat options.
  EventParser(std::shared_ptr<const cfg2::AVCfg> cfg, ParserEnv env);

  // The event of one threat; stores nothing. The file's MD5 is read once.
  // The detected file is opened once, without following a link or blocking,
  // and must still be a regular file; its size, MD5 and media type come from
  // that descriptor. Cancelling ctx ends the hashing of a long file.
  Result<ev2::AVEvent> Parse(const ResultWithTaskInfo& r, const Context& ctx = Context::Background()) const;
  // Stores the event. A still-unsent event takes the stored event's reported
  // state only when the stored one is of the same content: a new content at
  // a reported path is reported again.
  Error Save(ev2::AVEvent ev) const;
  // Every stored event that decodes, in key order.
  Result<std::vector<ev2::AVEvent>> QueryAll() const;
  Result<ev2::AVEvent> QueryByID(const std::string& id) const;
  Error Del(const ev2::AVEvent& ev) const;
  // Whether a stored event has the object hash the file at path has now.
  bool IsExist(const std::string& path) const;
  // After a successful report: marks the stored event reported when it is
  // still what was sent (same object hash); a newer detection stays unsent.
  Error MarkReported(const ev2::AVEvent& sent) const;

  const std::shared_ptr<const cfg2::AVCfg>& Cfg() const { return cfg_; }
  const std::shared_ptr<storage::Store>& Store() const { return env_.store; }
  Clock& clock() const { return env_.clock ? *env_.clock : RealClock(); }

 private:
  std::shared_ptr<const cfg2::AVCfg> cfg_;
  ParserEnv env_;
};

}  // namespace qv::agent::av::event
