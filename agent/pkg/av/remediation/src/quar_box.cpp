/*
 * Moves detected files into the scanning service's quarantine, restores or deletes them there, and
 * keeps a JSON record of each copy in the store. The entry id ties the two together: it is the
 * uuid sent to the service and the end of the record's key. Each operation first reads the event's
 * records, then calls the service, and changes the store only after the service has agreed, so a
 * refused call leaves the records as they were. The parser supplies both the store and the clock.
 */
#include "qv/agent/av/remediation/quar_box.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "qv/agent/helper/system.h"
#include "qv/agent/log/logger.h"

namespace qv::agent::av::remediation {

namespace {

namespace shieldpb = bridge::shield::pb;
const log::Logger& Log() { return log::AvLogger(); }

// Also called with a bare event id, which gives the common prefix of that event's entry keys.
std::string Key(const std::string& entry_id) { return std::string(kQuarKeyPrefix) + entry_id; }

// Each draw gives one digit from its low four bits, so 16 digits carry 64 random bits.
std::string RandomHex(size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kHex[rd() & 15];
  return out;
}

// The reply's verdict: the transport error (logged with rpc_line), or the
// reply's message when it says no (logged with refused_line).
Error Verdict(const Result<shieldpb::OperationResponse>& reply, const std::string& rpc_line,
              const std::string& refused_line) {
  if (!reply.ok()) {
    Log().WithError(reply.error()).Error(rpc_line);
    return reply.error();
  }
  if (!reply->success()) {
    Error err(reply->message());
    Log().WithError(err).Warn(refused_line);
    return err;
  }
  return {};
}

bridge::shield::CallCtx Call(const Context& ctx) {
  bridge::shield::CallCtx c;
  c.ctx = ctx;
  return c;
}

Error NoShield() { return Error("scanning service client is not set"); }

}  // namespace

// The error objects are function-local statics: built on first use and then shared, so the
// returned reference stays valid for callers that compare against it.
const Error& ErrorFileDuplicated() {
  static const Error e("file duplicated in quar box");
  return e;
}
const Error& ErrorFileNotExist() {
  static const Error e("file not exist");
  return e;
}
const Error& ErrorFileChanged() {
  static const Error e("file content differs from the detected one");
  return e;
}

std::string EncodeRecord(const QuarRecord& r) {
  // ordered_json writes keys in the order they are set; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["event_id"] = r.EventID;
  j["file_path"] = r.FilePath;
  j["file_hash"] = r.FileHash;
  j["threat_type"] = r.ThreatType;
  j["threat_level"] = r.ThreatLevel;
  j["timestamp"] = r.Timestamp;
  j["entry_id"] = r.EntryID;
  // Paths that are not UTF-8 keep their bytes as replacement characters
  // instead of failing the record.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<QuarRecord> DecodeRecord(std::string_view text) {
  // With exceptions off, bad text yields a discarded value, which is not an object either, so the
  // next check covers malformed text as well as arrays and plain values.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Error("quarantine record is not a JSON object");
  QuarRecord r;
  // An absent key is accepted and leaves the field's default; only a value of the wrong type fails
  // the record.
  auto str = [&](const char* k, std::string* out) {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  auto i32 = [&](const char* k, int32_t* out) {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_number_integer()) return false;
    int64_t v = it->get<int64_t>();
    // Without this range check the cast would change the value: 3000000000 fits int64_t but not
    // int32_t, and is refused.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
  };
  bool ok = str("event_id", &r.EventID) && str("file_path", &r.FilePath) && str("file_hash", &r.FileHash) &&
            str("entry_id", &r.EntryID) && i32("threat_type", &r.ThreatType) && i32("threat_level", &r.ThreatLevel);
  // Handled apart from i32 because the field is an unsigned 64-bit number: -1 is refused, and an
  // absent timestamp stays 0, which sorts as the oldest.
  if (auto it = j.find("timestamp"); ok && it != j.end()) {
    ok = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
    if (ok) r.Timestamp = it->get<uint64_t>();
  }
  if (!ok) return Error("quarantine record has a field of the wrong type");
  // Records written before entry ids named the copy after the event.
  if (r.EntryID.empty()) r.EntryID = r.EventID;
  return r;
}

QuarBox::QuarBox(std::shared_ptr<const event::EventParser> parser, BoxOptions opt)
    : parser_(std::move(parser)), opt_(std::move(opt)) {}

// Callers check the result for null and report NoShield instead of calling through it.
std::shared_ptr<bridge::shield::ShieldDaemonJob> QuarBox::Shield() const {
  return opt_.shield ? opt_.shield : bridge::shield::DefaultQuorvaneShieldBridge();
}

QuarRecord QuarBox::NewQuarRecord(const ev2::AVEvent& ev) const {
  QuarRecord r;
  r.EventID = ev.event_id();
  r.FilePath = ev.threat_file().object_path();
  r.FileHash = ev.threat_file().object_hash();
  r.ThreatType = ev.threat_type();
  r.ThreatLevel = ev.threat_level();
  r.Timestamp = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(parser_->clock().Now().time_since_epoch()).count());
  // The random part gives each copy its own name in quarantine and its own key. A 32-digit event
  // id makes an entry id of 32 + 1 + 16 = 49 characters.
  r.EntryID = ev.event_id() + "_" + RandomHex(16);
  return r;
}

std::vector<QuarRecord> QuarBox::RecordsOf(const std::string& event_id) const {
  std::vector<QuarRecord> out;
  // An empty id would turn the lookup key into the bare prefix and read the records of every
  // event.
  if (event_id.empty()) return out;
  auto store = parser_->Store();
  if (!store) return out;
  auto values = store->QueryAll(Key(event_id));
  if (!values.ok()) {
    log::KvLogger().WithError(values.error()).Error("failed to check quar record is existence");
    return out;
  }
  for (const auto& v : *values) {
    auto r = DecodeRecord(v);
    // The lookup goes by key prefix, so an id that merely starts with this one would match too;
    // the comparison keeps the records of exactly this event. Records that do not decode are left
    // out.
    if (r.ok() && r->EventID == event_id) out.push_back(std::move(*r));
  }
  // Timestamps are whole seconds, so two copies may tie; the stable sort then keeps the order in
  // which the store returned them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Timestamp > b.Timestamp; });
  return out;
}

Error QuarBox::QuarFile(const ev2::AVEvent& ev) const {
  const auto& tf = ev.threat_file();
  const std::string& path = tf.object_path();
  Log().Debug("quar file, threat: " + tf.threat_name() + ", path: " + path);
  for (const auto& r : RecordsOf(ev.event_id())) {
    // The hash covers path and content, so the same file is refused a second time, while new
    // content at that path passes and gets its own copy.
    if (r.FileHash == tf.object_hash()) {
      Log().WithError(ErrorFileDuplicated()).Error("quar file failed, file is duplicated, path: " + path);
      return ErrorFileDuplicated();
    }
  }
  // The scanning service moves whatever is at the path now: only the file
  // that was detected may go.
  // The file is opened without following links or blocking: one swapped for
  // a FIFO, a device or a link since it was detected is not the detected one.
  auto md5 = helper::CalcFileMd5(path, opt_.ctx);
  if (!md5.ok()) {
    Log().WithError(md5.error()).Error("quar file failed, path: " + path);
    return md5.error();
  }
  if (*md5 != tf.object_md5()) {
    Log().WithError(ErrorFileChanged()).Error("quar file failed, path: " + path);
    return ErrorFileChanged();
  }
  QuarRecord rec = NewQuarRecord(ev);
  auto shield = Shield();
  // The service must get the entry id of this very record: a second NewQuarRecord would draw other
  // digits, and the stored record would not name the copy.
  Error err = shield ? AVEngineQuarFile(shield.get(), rec.EntryID, path, opt_.ctx) : NoShield();
  if (!err.ok()) {
    Log().WithError(err).Error("quar file failed, path: " + path);
    return err;
  }
  Log().Info("quar file success, threat: " + tf.threat_name() + ", path: " + path);
  auto store = parser_->Store();
  if (!store) return Error("quarantine record store is not open");
  return store->SetItem(Key(rec.EntryID), EncodeRecord(rec), storage::Duration(0));
}

Error QuarBox::DeleteRecord(const QuarRecord& r) const {
  auto store = parser_->Store();
  Error err = store ? store->Update([&](storage::Txn& txn) { return txn.Delete(Key(r.EntryID)); })
                    : Error("quarantine record store is not open");
  if (!err.ok()) {
    log::KvLogger().WithError(err).WithField("event_id", r.EventID).Error("delete quar record failed");
    return err;
  }
  log::KvLogger().Debug("delete quar record success: " + r.EventID);
  return {};
}

Error QuarBox::RecoverFile(const ev2::AVEvent& ev) const {
  const std::string& path = ev.threat_file().object_path();
  auto records = RecordsOf(ev.event_id());
  if (records.empty()) {
    Log().Error("no record in quar box, path: " + path);
    return ErrorFileNotExist();
  }
  // The copy of the event's content; the newest one when none matches.
  const QuarRecord* pick = &records.front();
  for (const auto& r : records) {
    if (r.FileHash == ev.threat_file().object_hash()) {
      pick = &r;
      break;
    }
  }
  auto shield = Shield();
  Error err = shield ? AVEngineRecoverFile(shield.get(), pick->EntryID, path, opt_.ctx) : NoShield();
  if (!err.ok()) {
    Log().WithError(err).Error("recover file failed, path: " + path);
    return err;
  }
  Log().Info("recover file success, threat: " + event::cfg2::AVThreatType_Name(ev.threat_type()) + ", path: " + path);
  // Dropped only after the service has restored the file: after a failed call the record still
  // names the copy, so the recovery can be tried again.
  return DeleteRecord(*pick);
}

Error QuarBox::DeleteQuarFile(const std::string& event_id, const std::string& file_path) const {
  auto records = RecordsOf(event_id);
  // Nothing to delete counts as success, so a repeated request does no harm. An event with two
  // copies needs two calls, as each removes the newest one left.
  if (records.empty()) return {};
  auto shield = Shield();
  Error err = shield ? AVEngineDeleteQuarFile(shield.get(), records.front().EntryID, file_path, opt_.ctx) : NoShield();
  if (!err.ok()) return err;
  return DeleteRecord(records.front());
}

bool QuarBox::ChecksQuarFileExist(const std::string& event_id) const { return !RecordsOf(event_id).empty(); }

Result<std::vector<QuarRecord>> QuarBox::QueryAllFile() const {
  std::vector<QuarRecord> out;
  auto store = parser_->Store();
  // A store that is not open is treated as an empty one, and a failed read also ends in an empty
  // list below, so callers get no error from either.
  auto values = store ? store->QueryAll(kQuarKeyPrefix) : Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!values.ok() || values->empty()) {
    log::KvLogger().Debug("no quar records");
    return out;
  }
  for (const auto& v : *values) {
    auto r = DecodeRecord(v);
    // One unreadable record is logged and passed over, so it cannot hide the others.
    if (!r.ok()) {
      log::KvLogger().WithError(r.error()).Error("failed to unmarshal av record");
      continue;
    }
    out.push_back(std::move(*r));
  }
  if (out.empty()) log::KvLogger().Debug("quar records is null");
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Timestamp > b.Timestamp; });
  return out;
}

Error QuarBox::Remind(const ev2::AVEvent& ev) const {
  if (!opt_.reminder) return Error("no reminder to start the desktop client");
  return opt_.reminder->Remind(ev.event_id(), ev.threat_file().object_path());
}

Error AVEngineQuarFile(bridge::shield::ShieldDaemonJob* shield, const std::string& uuid, const std::string& path,
                       const Context& ctx) {
  struct stat st {};
  // Reports a missing file with the system's own error before the service is called; errno is read
  // at once, before another call can change it.
  if (::stat(path.c_str(), &st) != 0) {
    Error err = PathError("stat", path, errno);
    Log().WithError(err).Error("failed to get fileinfo when quar file: " + path);
    return err;
  }
  shieldpb::AntiVirusQuarantineFileRequest req;
  req.set_uuid(uuid);
  req.set_origin_file_path(path);
  const std::string line = "fail to quar file, path: " + path + "; uuid: " + uuid;
  return Verdict(shield->AntiVirusQuarantineFile(Call(ctx), req), line, line);
}

Error AVEngineRecoverFile(bridge::shield::ShieldDaemonJob* shield, const std::string& uuid, const std::string& path,
                          const Context& ctx) {
  // No stat here, unlike in AVEngineQuarFile: the quarantined file was moved away, so its old path
  // is normally empty.
  shieldpb::AntiVirusRecoverFileRequest req;
  req.set_uuid(uuid);
  req.set_origin_file_path(path);
  const std::string line = "fail to recover file, path: " + path + "; uuid: " + uuid;
  return Verdict(shield->AntiVirusRecoverFile(Call(ctx), req), line, line);
}

Error AVEngineDeleteQuarFile(bridge::shield::ShieldDaemonJob* shield, const std::string& uuid,
                             const std::string& path, const Context& ctx) {
  shieldpb::AntiVirusDeleteQuarantineZoneItemRequest req;
  req.set_uuid(uuid);
  req.set_origin_file_path(path);
  // The two log lines differ slightly, "failed to" for a call that did not get through and "fail
  // to" for a refusal by the service.
  return Verdict(shield->AntiVirusDeleteQuarantineZoneItem(Call(ctx), req),
                 "failed to delete quar file, path: " + path + ", uuid: " + uuid,
                 "fail to delete quar file, path: " + path + "; uuid: " + uuid);
}

}  // namespace qv::agent::av::remediation
