#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>

#include "qv/agent/helper/system.h"
#include "qv/agent/log/logger.h"
#include "qv/safe_open.h"
#include "qv/thread.h"

namespace qv::agent::gui {
namespace {

constexpr const char* kNoPolicy = "failed to fetch av cfg";
constexpr const char* kSuccess = "success";
constexpr size_t kShownMax = 64;

const log::Logger& Log() { return log::GuiLogger(); }

// Request texts in logs and replies: a client may send anything, so long
// ones are cut.
std::string Shown(const std::string& text) {
  if (text.size() <= kShownMax) return helper::UTF8String(text);
  return helper::UTF8String(text.substr(0, kShownMax)) + "...";
}

grpc::Status Denied() { return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "caller is not permitted"); }

// The event a request names; an id the agent never makes names nothing.
Result<AVEvent> EventOf(Backend& backend, const std::string& id) {
  if (!ValidEventId(id)) return Error::New("invalid event id");
  return backend.QueryEvent(id);
}

// Why a result lists no threat and is still not clean: files of the latest
// scan not scanned in full that are still in place ("" when none). A record
// that kept only some of its paths counts as in place.
std::string NotScannedText(const NotScannedFiles& n) {
  std::string first;
  uint64_t there = n.count - std::min<uint64_t>(n.count, n.paths.size());
  for (const auto& p : n.paths) {
    if (!helper::FileExist(p)) continue;
    if (first.empty()) first = p;
    ++there;
  }
  if (there == 0) return "";
  const std::string text = "not scanned in full: ";
  if (there == 1 && !first.empty()) return text + Shown(first);
  return text + std::to_string(there) + " files" + (first.empty() ? "" : ", such as " + Shown(first));
}

std::string OsText(const helper::OSVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace

Error StopScan(Backend& backend, const Context& ctx) {
  auto reply = backend.StopScanning(ctx);
  if (!reply.ok()) {
    log::AvLogger().WithField("error", reply.error().Text()).Error("stop scanning failed");
    return reply.error();
  }
  if (!reply->success) log::AvLogger().WithField("error", reply->message).Warn("stop scanning failed");
  return {};
}

bool Service::Allowed(grpc::ServerContext* ctx) const {
  if (may_call_(ctx->peer())) return true;
  Log().Warn("refused call from " + ctx->peer() + ": not root or the console user");
  return false;
}

pb::AvScanningThreatItem Service::ThreatItem(const AVEvent& event) {
  pb::AvScanningThreatItem item;
  item.set_uuid(event.event_id());
  item.set_av_type(static_cast<::quorvane::ostralune::cfg::v1::AVThreatType>(event.threat_type()));
  // The reply carries text: a path that is not UTF-8 is shown with
  // replacement characters (the event keeps the real one).
  item.set_file_path(helper::UTF8String(event.threat_file().object_path()));
  item.set_quarantine(backend_->QuarRecordExists(event.event_id()));
  item.set_can_quarantine(true);
  return item;
}

void Service::LatestResult(pb::AvScanningResultResponse* out) {
  Log().Info("query all risk event");
  if (!backend_->AvPolicyJobRegistered()) {
    out->set_message(kNoPolicy);
    return;
  }
  auto events = backend_->QueryAllEvents();
  if (!events.ok()) {
    Log().WithError(events.error()).Error("query risk events failed");
    out->set_message("query risk events failed: " + events.error().Text());
    return;
  }
  for (const AVEvent& e : *events) {
    if (helper::FileExist(e.threat_file().object_path())) *out->add_threat_items() = ThreatItem(e);
  }
  // A file the scan could not read in full may hold anything: never clean.
  const std::string not_scanned = NotScannedText(backend_->NotScanned());
  out->set_success(true);
  out->set_message(not_scanned.empty() ? kSuccess : not_scanned);
  out->set_is_clean(out->threat_items_size() == 0 && not_scanned.empty());
}

grpc::Status Service::GetAvModuleStatus(grpc::ServerContext* ctx, const Empty*, pb::GetAvModuleStatusResponse* out) {
  if (!Allowed(ctx)) return Denied();
  auto st = backend_->FetchModuleStatus();
  if (!st.ok()) {
    Log().WithError(st.error()).Error("failed to fetch quorvane-shield module status");
    out->set_message(st.error().Text());
    return grpc::Status::OK;
  }
  out->set_success(true);
  out->set_enabled(st->av_enabled);
  return grpc::Status::OK;
}

grpc::Status Service::GetModuleStatus(grpc::ServerContext* ctx, const Empty*, pb::GetModuleStatusResponse* out) {
  if (!Allowed(ctx)) return Denied();
  auto st = backend_->FetchModuleStatus();
  if (!st.ok()) {
    Log().WithError(st.error()).Error("failed to fetch quorvane-shield module status");
    out->set_message(st.error().Text());
    return grpc::Status::OK;
  }
  out->set_success(true);
  out->set_av_module_enabled(st->av_enabled);
  out->set_edlp_module_enabled(st->edlp_enabled);
  // Enabled but deaf (the audit pipe missing or busy, tried again meanwhile):
  // said, not hidden.
  if (st->edlp_enabled && !backend_->DlpReceiving()) out->set_message("not receiving");
  return grpc::Status::OK;
}

grpc::Status Service::GetLatestAvScanningResult(grpc::ServerContext* ctx, const Empty*,
                                                 pb::AvScanningResultResponse* out) {
  if (!Allowed(ctx)) return Denied();
  LatestResult(out);
  return grpc::Status::OK;
}

namespace {

// A request's own scope: cancelled when the client gives up the call or,
// with a limit, when the limit has passed on the service's clock. A small
// watcher turns either into the cancellation; it ends with the scope.
class CallScope {
 public:
  CallScope(grpc::ServerContext* call, Clock& clock, std::optional<std::chrono::nanoseconds> limit)
      : ctx_(Context::Background().Child()) {
    const auto deadline = limit ? std::optional(clock.Mono() + *limit) : std::nullopt;
    watch_ = Thread("gui call scope", [this, call, &clock, deadline] {
      while (!done_.Cancelled()) {
        if (call->IsCancelled() || (deadline && clock.Mono() >= *deadline)) {
          ctx_.Cancel();
          return;
        }
        done_.WaitFor(std::chrono::milliseconds(100));
      }
    });
  }
  ~CallScope() {
    done_.Cancel();
    watch_.Join();
  }
  const Context& ctx() const { return ctx_; }

 private:
  const Context ctx_;
  const Context done_ = Context::Background().Child();
  Thread watch_;
};

}  // namespace

void Service::ActiveScan(grpc::ServerContext* ctx) {
  log::AvLogger().Info("start active scanning task");
  if (!backend_->AvPolicyJobRegistered()) {
    log::AvLogger().Error("failed to fetch anti-virus configuration for launch active scan");
    return;
  }
  Error err;
  bool cut_short = false;
  {
    CallScope bound(ctx, opts_.clock, opts_.scan_limit);
    err = backend_->ScanUserFolders(bound.ctx());
    cut_short = bound.ctx().Cancelled();
  }
  if (err.Is(ErrScannerNil())) {
    log::AvLogger().Error("failed to launch active scan, scanner is nil");
    return;
  }
  if (!err.ok()) {
    auto line = log::AvLogger().WithError(err);
    cut_short ? line.Warn("fail to scan paths: " + err.Text()) : line.Error("fail to scan paths: " + err.Text());
  }
  // Cut short: the scanning service stops every stoppable scan, so a
  // scheduled scan running beside this one ends as well.
  if (cut_short) (void)StopScan(*backend_, Context::Background());  // logged inside
}

grpc::Status Service::LaunchAvScanning(grpc::ServerContext* ctx, const Empty*, pb::AvScanningResultResponse* out) {
  if (!Allowed(ctx)) return Denied();
  Log().Info("launch active anti-virus scanning");
  ActiveScan(ctx);
  LatestResult(out);
  return grpc::Status::OK;
}

grpc::Status Service::StopAvScanning(grpc::ServerContext* ctx, const Empty*, pb::AvOperationResponse* out) {
  if (!Allowed(ctx)) return Denied();
  Log().Info("stop client scanning");
  CallScope call(ctx, opts_.clock, std::nullopt);
  Error err = StopScan(*backend_, call.ctx());
  if (!err.ok()) {
    Log().WithError(err).Error("user stop scanning failed");
    out->set_message(err.Text());
    return grpc::Status::OK;
  }
  out->set_success(true);
  out->set_message(kSuccess);
  return grpc::Status::OK;
}

grpc::Status Service::DoQuarantineOperation(grpc::ServerContext* ctx, const pb::AvScanningThreatItem* req,
                                            pb::AvOperationResponse* out) {
  if (!Allowed(ctx)) return Denied();
  const std::string id = Shown(req->uuid()), path = Shown(req->file_path());
  Log().Info("quar file: " + path);
  if (!backend_->AvPolicyJobRegistered()) {
    out->set_message(kNoPolicy);
    return grpc::Status::OK;
  }
  auto event = EventOf(*backend_, req->uuid());
  if (!event.ok()) {
    const std::string what = "query event failed when quar file, id: " + id + ", path: " + path;
    Log().WithError(event.error()).Error(what);
    out->set_message(what + ", err: " + event.error().Text());
    return grpc::Status::OK;
  }
  if (Error err = backend_->QuarFile(*event); !err.ok()) {
    const std::string what = "quar file failed, id: " + id + ", path: " + path;
    Log().WithError(err).Error(what);
    out->set_message(what + ", err: " + err.Text());
    return grpc::Status::OK;
  }
  out->set_success(true);
  out->set_message(kSuccess);
  return grpc::Status::OK;
}

grpc::Status Service::GetAvQuarantineZoneItems(grpc::ServerContext* ctx, const Empty*,
                                               pb::GetAvQuarantineZoneItemsResponse* out) {
  if (!Allowed(ctx)) return Denied();
  Log().Info("query all quar records");
  if (!backend_->AvPolicyJobRegistered()) {
    out->set_message(kNoPolicy);
    return grpc::Status::OK;
  }
  for (const ZoneRecord& r : backend_->QuarRecords()) {
    auto* item = out->add_items();
    item->set_uuid(r.event_id);
    item->set_av_type(static_cast<::quorvane::ostralune::cfg::v1::AVThreatType>(r.threat_type));
    item->set_file_path(helper::UTF8String(r.file_path));
    item->set_time_stamp(r.timestamp);
    item->set_status(pb::AvQuarantineZoneItem::ALLOW_RESTORE);
  }
  if (out->items_size() == 0) Log().Debug("quar box is null");
  out->set_success(true);
  out->set_message(kSuccess);
  return grpc::Status::OK;
}

grpc::Status Service::DeleteAvQuarantineZoneItem(grpc::ServerContext* ctx, const pb::AvQuarantineZoneItem* req,
                                                 pb::AvOperationResponse* out) {
  if (!Allowed(ctx)) return Denied();
  Log().Info("delete quar file, id: " + Shown(req->uuid()) + ", path: " + Shown(req->file_path()));
  if (!backend_->AvPolicyJobRegistered()) {
    out->set_message(kNoPolicy);
    return grpc::Status::OK;
  }
  // An id the agent never makes has no record: nothing to delete.
  if (ValidEventId(req->uuid())) {
    if (Error err = backend_->DeleteQuarFile(req->uuid(), req->file_path()); !err.ok()) {
      Log().WithError(err).Error("delete quar file failed");
      out->set_message(err.Text());
      return grpc::Status::OK;
    }
  }
  out->set_success(true);
  out->set_message(kSuccess);
  return grpc::Status::OK;
}

grpc::Status Service::RestoreAvQuarantineZoneItem(grpc::ServerContext* ctx, const pb::AvQuarantineZoneItem* req,
                                                  pb::AvOperationResponse* out) {
  if (!Allowed(ctx)) return Denied();
  const std::string path = Shown(req->file_path());
  Log().Info("recover quar file: " + path);
  if (!backend_->AvPolicyJobRegistered()) {
    out->set_message(kNoPolicy);
    return grpc::Status::OK;
  }
  auto event = EventOf(*backend_, req->uuid());
  if (!event.ok()) {
    Log().WithError(event.error()).Error("recover file failed: " + path);
    out->set_message("recover file failed, err: " + event.error().Text());
    return grpc::Status::OK;
  }
  // The file goes back where the event says it was, whatever the request says.
  if (Error err = backend_->RecoverFile(*event); !err.ok()) {
    Log().WithError(err).Error("recover file failed: " + path);
    out->set_message(err.Text());
    return grpc::Status::OK;
  }
  out->set_success(true);
  out->set_message(kSuccess);
  return grpc::Status::OK;
}

grpc::Status Service::GetAsyncNotificationData(grpc::ServerContext* ctx, const pb::GetAsyncNotificationDataRequest* req,
                                               pb::GetAsyncNotificationDataResponse* out) {
  if (!Allowed(ctx)) return Denied();
  if (!backend_->AvPolicyJobRegistered()) {
    out->set_notification_type(pb::RESERVE_FIELD);
    out->set_message(kNoPolicy);
    return grpc::Status::OK;
  }
  auto event = EventOf(*backend_, req->uuid());
  if (!event.ok()) {
    Log().WithError(event.error()).Error("query notification failed");
    return grpc::Status(grpc::StatusCode::UNKNOWN, event.error().Text());
  }
  out->set_notification_type(pb::AV_NOTIFICATION_TYPE_1);
  *out->mutable_av_notification_context() = ThreatItem(*event);
  out->set_success(true);
  out->set_message(kSuccess);
  return grpc::Status::OK;
}

grpc::Status Service::CheckMacosPermission(grpc::ServerContext* ctx, const Empty*,
                                           pb::CheckMacosPermissionResponse* out) {
  if (!Allowed(ctx)) return Denied();
  out->set_success(true);
  out->set_has_full_disk_permission(true);
  if (!backend_->AvEnabledByPolicy() && !backend_->DlpEnabledByPolicy()) return grpc::Status::OK;
  auto os = backend_->OsVersion();
  if (!os.ok()) {
    Log().WithError(os.error()).Warn("failed to fetch os version for permission check");
    out->set_message(os.error().Text());
    return grpc::Status::OK;
  }
  if (std::tie(os->major, os->minor, os->patch) < std::make_tuple(10, 15, 0)) {
    const std::string text = OsText(*os) + " not support full-disk permission check";
    Log().Warn(text);
    out->set_message(text);
    return grpc::Status::OK;
  }
  const std::string home = backend_->ConsoleHomeDir();
  if (home.empty()) {
    Log().Warn("failed to fetch current user's homedir for permission check");
    return grpc::Status::OK;
  }
  // One check at a time: a caller that finds one running is answered at
  // once rather than queued behind it.
  std::unique_lock<std::mutex> one(check_mu_, std::try_to_lock);
  if (!one.owns_lock()) {
    out->set_message("a permission check is already running");
    return grpc::Status::OK;
  }
  // macOS refuses this folder to a process without Full Disk Access. The
  // folder is the user's: opened as a folder only (a FIFO or device there
  // is refused without blocking), no link followed on the way.
  const std::string target = home + "/Library/Safari";
  auto folder = OpenFolder(target, PathLinks::kNone);
  if (folder.ok()) return grpc::Status::OK;
  if (folder.error().Code() == EPERM) {
    out->set_has_full_disk_permission(false);
    return grpc::Status::OK;
  }
  Log().WithError(folder.error()).Warn("failed to check macos permission, target file: " + target);
  return grpc::Status::OK;
}

}  // namespace qv::agent::gui
