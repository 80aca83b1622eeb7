/*
 * Turns one scan result into an event and keeps events in the store with a mark for whether they
 * were reported. Parse examines the detected file through one descriptor, then picks the threat
 * with the highest level among the types the policy configures. The append flag links the other
 * steps: Parse sets it, MarkReported clears it, and Save carries a cleared flag over to a new
 * event. Save and MarkReported compare object hashes to tell whether two events are the same
 * detection.
 */
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>

#include "qv/agent/av/event/event.h"
#include "qv/agent/helper/system.h"
#include "qv/agent/log/logger.h"
#include "qv/agentproto/agentproto.h"
#include "qv/safe_open.h"

namespace qv::agent::av::event {

namespace {

const log::Logger& Log() { return log::AvLogger(); }

uint64_t UnixSeconds(const Clock& c) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count());
}

// Exact, case-sensitive match; other text becomes OBJECT_UNKNOWN rather than an error.
cfg2::AVObjectFlag FlagOf(const std::string& object_type) {
  if (object_type == kScanFiles) return cfg2::OBJECT_TYPE_FILE;
  if (object_type == kScanProcess) return cfg2::OBJECT_TYPE_PROCESS;
  return cfg2::OBJECT_UNKNOWN;
}

struct Candidate {
  cfg2::AVThreatType type = cfg2::THREAT_TYPE_MALWARE;
  cfg2::AVThreatLevel level = cfg2::THREAT_LEVEL_UNKNOWN;
  std::string raw_name;
};

}  // namespace

const Error& ErrorParseMalwareName() {
  static const Error e("parse malware name error");
  return e;
}

EventParser::EventParser(std::shared_ptr<const cfg2::AVCfg> cfg, ParserEnv env)
    : cfg_(std::move(cfg)), env_(std::move(env)) {}

Result<ev2::AVEvent> EventParser::Parse(const ResultWithTaskInfo& r, const Context& ctx) const {
  // A null Result gives an empty path. Later lines use r.Result without a test, so they rely on
  // the open below failing for that path.
  const std::string path = r.Result ? r.Result->file_name() : std::string();
  // The user may have swapped the file since the scanning service read it
  // (for a FIFO, a link to a device or to a root-only file): one open that
  // neither follows nor blocks, and everything below from that descriptor.
  struct stat st {};
  auto fd = OpenRegularFile(path, PathLinks::kNone, &st);
  if (!fd.ok()) {
    Log().WithError(fd.error()).Error("parse scan result failed, path:" + path);
    return fd.error();
  }
  // The content is read once: the MD5 serves the event and its object hash.
  auto md5 = helper::CalcFdMd5(fd->Get(), path, ctx);
  if (!md5.ok()) {
    Log().WithError(md5.error()).Error("parse scan result failed when calc md5, path:" + path);
    return md5.error();
  }
  auto media = DetectMediaTypeFd(fd->Get(), path);
  if (!media.ok()) {
    Log().WithError(media.error()).Error("parse scan result failed when detect file type, path:" + path);
    return media.error();
  }
  // Tested after the file was opened, hashed and typed, so an unreadable file returns its own
  // error even when the result names no malware.
  if (r.Result->malware_infos().empty()) {
    Log().Debug("no malware info: " + path);
    return ErrorParseMalwareName();
  }
  // Level of the first option of a type; action of the last one.
  std::map<int, cfg2::AVThreatLevel> level_of;
  std::map<int, cfg2::AVRemediationAction> action_of;
  // Without a policy both maps stay empty, no threat is chosen, and Parse ends in
  // ErrorParseMalwareName.
  if (cfg_) {
    for (const auto& opt : cfg_->threat_opts()) {
      // emplace keeps an existing entry while operator[] overwrites it: if one type is listed with
      // level 1 and action 2, then with level 3 and action 4, the event gets level 1 and action 4.
      level_of.emplace(opt.threat_type(), opt.threat_level());
      action_of[opt.threat_type()] = opt.remediation_action();
    }
  }
  std::optional<Candidate> chosen;
  // Levels compare by enum number: with levels 1, 3, 3 the second entry is chosen and the third
  // does not replace it.
  for (const auto& info : r.Result->malware_infos()) {
    cfg2::AVThreatType type = ThreatTypeMap(info.malware_name(), info.malware_type());
    auto it = level_of.find(type);
    if (it == level_of.end()) continue;
    // The higher level wins; on a tie the earlier entry stays.
    if (!chosen || it->second > chosen->level) chosen = Candidate{type, it->second, info.malware_name()};
  }
  if (!chosen) {
    Log().Debug("threat type is not in detect malware list");
    return ErrorParseMalwareName();
  }
  ev2::AVEvent ev;
  // Depends on the path alone, so a later detection at the same path takes the same store key and
  // replaces the earlier event.
  const std::string id = Md5Hex(path);
  ev.set_event_id(id);
  ev.set_append(true);
  ev.set_create_at(UnixSeconds(clock()));
  ev.set_update_at(UnixSeconds(clock()));
  if (cfg_) {
    ev.mutable_config_desc()->set_cfg_name(cfg_->cfg_name());
    ev.mutable_config_desc()->set_cfg_version(cfg_->cfg_version());
  } else {
    ev.mutable_config_desc();
  }
  ev.set_threat_type(chosen->type);
  ev.set_threat_level(chosen->level);
  ev.mutable_scan_task()->set_scan_mode(cfg2::CLIENT_ACTIVE_SCAN);
  ev.mutable_scan_task()->set_scan_id(*md5);
  auto* tf = ev.mutable_threat_file();
  tf->set_object_path(path);
  tf->set_object_hash(ObjectHash(path, *md5));
  tf->set_object_flag(FlagOf(r.ObjectType));
  tf->set_object_md5(*md5);
  tf->set_object_size(static_cast<uint64_t>(st.st_size));
  tf->set_object_type(*media);
  tf->set_threat_name(cfg2::AVThreatType_Name(chosen->type));
  tf->set_raw_malware_name(chosen->raw_name);
  // The key is present: the loop over the options fills both maps for the same types, and
  // chosen->type was found in level_of.
  tf->set_remediation_action(action_of[chosen->type]);
  Log().Debug("generate event, id: " + id);
  return ev;
}

std::string EventKey(std::string_view event_id) { return std::string(kEventKeyPrefix) + std::string(event_id); }

Result<ev2::AVEvent> DecodeEvent(std::string_view bytes) {
  ev2::AVEvent ev;
  if (Error err = agentproto::Decode(bytes, &ev); !err.ok()) return err;
  return ev;
}

namespace {

Error NoStore() { return Error("event store is not open"); }

}  // namespace

Error EventParser::Save(ev2::AVEvent ev) const {
  if (!env_.store) return NoStore();
  return env_.store->Update([&](storage::Txn& txn) -> Error {
    if (ev.append()) {
      auto stored = txn.Get(EventKey(ev.event_id()));
      // If nothing can be read, or the stored event does not decode, the flag stays true and the
      // write below goes ahead.
      if (stored.ok()) {
        auto old = DecodeEvent(*stored);
        // With equal hashes and a stored flag of false, ev is saved as already reported. If the
        // file's content changed, the hashes differ and ev stays unsent.
        if (old.ok() && old->threat_file().object_hash() == ev.threat_file().object_hash()) {
          ev.set_append(old->append());
        }
      }
    }
    Log().Info("save event, id: " + ev.event_id());
    auto bytes = agentproto::Encode(ev);
    if (!bytes.ok()) return bytes.error();
    return txn.Set(EventKey(ev.event_id()), *bytes, storage::Duration(0));
  });
}

Result<std::vector<ev2::AVEvent>> EventParser::QueryAll() const {
  Log().Info("query all events");
  std::vector<ev2::AVEvent> out;
  // Without a store, or when the query fails, the answer is an empty list and not an error, unlike
  // in QueryByID.
  if (!env_.store) return out;
  auto values = env_.store->QueryAll(kEventKeyPrefix);
  if (!values.ok() || values->empty()) {
    log::KvLogger().Debug("no event records");
    return out;
  }
  log::KvLogger().Debug("find " + std::to_string(values->size()) + " records in " + std::string(kEventKeyPrefix));
  for (const auto& v : *values) {
    auto ev = DecodeEvent(v);
    if (!ev.ok()) {
      log::KvLogger().WithError(ev.error()).Error("failed to unmarshal av event");
      // A record that does not decode is logged and left out; the others are still returned.
      continue;
    }
    out.push_back(std::move(*ev));
  }
  if (out.empty()) log::KvLogger().Debug("event is null");
  return out;
}

Result<ev2::AVEvent> EventParser::QueryByID(const std::string& id) const {
  Log().Info("query events with id: " + id);
  if (!env_.store) return NoStore();
  auto bytes = env_.store->GetItemCopy(EventKey(id));
  if (!bytes.ok()) return bytes.error();
  auto ev = DecodeEvent(*bytes);
  if (!ev.ok()) log::KvLogger().WithError(ev.error()).Error("failed to unmarshal av event");
  return ev;
}

Error EventParser::Del(const ev2::AVEvent& ev) const {
  if (!env_.store) return NoStore();
  return env_.store->DeleteItem(EventKey(ev.event_id()));
}

bool EventParser::IsExist(const std::string& path) const {
  // Hashes the whole file and then decodes the stored events, so the cost grows with both. A file
  // that cannot be hashed counts as not existing.
  auto hash = GenFileHash(path);
  if (!hash.ok()) return false;
  auto all = QueryAll();
  if (!all.ok()) return false;
  for (const auto& ev : *all) {
    if (ev.threat_file().object_hash() == *hash) return true;
  }
  return false;
}

Error EventParser::MarkReported(const ev2::AVEvent& sent) const {
  if (!env_.store) return NoStore();
  return env_.store->Update([&](storage::Txn& txn) -> Error {
    auto stored = txn.Get(EventKey(sent.event_id()));
    // The event may have been deleted while it was being sent; then there is nothing to mark, and
    // that is success.
    if (!stored.ok()) return stored.error().Is(storage::ErrKeyNotFound()) ? Error() : stored.error();
    auto ev = DecodeEvent(*stored);
    if (!ev.ok()) return ev.error();
    // Other content was detected at this path since the report was sent: it stays unsent, and the
    // call still succeeds.
    if (ev->threat_file().object_hash() != sent.threat_file().object_hash()) return {};
    // The flag is cleared on the stored copy instead of writing sent back, so other fields saved
    // meanwhile are kept.
    ev->set_append(false);
    auto bytes = agentproto::Encode(*ev);
    if (!bytes.ok()) return bytes.error();
    return txn.Set(EventKey(sent.event_id()), *bytes, storage::Duration(0));
  });
}

}  // namespace qv::agent::av::event
