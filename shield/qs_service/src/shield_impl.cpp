/*
 * Answers the protocol's calls by passing the work to the text, antivirus and quarantine code,
 * with configurations that the Init calls store. The first Init fills its slot for good, and later
 * calls work on a copy of it. A scan takes a ScanSlot, then a ScanTicket, then sends file after
 * file through ScanOne, which streams the results. AntiVirusStopScanning raises the signal that
 * tickets share, waits for the registered scans and puts a fresh signal in place for later ones.
 * The quarantine calls check the uuid before they touch a file.
 */
#include "qs_service/shield_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include "anti_virus/controller.h"
#include "anti_virus/quarantine_handler.h"
#include "qs_base/bfs_directory_traversal.h"
#include "qs_config/loggers.h"
#include "qs_service/model_adapter.h"
#include "qv/safe_open.h"

namespace qs_service {
namespace {

constexpr const char* kAvNotInited = "anti-virus engine has not been inited";
constexpr const char* kEdlpNotInited = "edlp engine has not been inited";

}  // namespace

qs_base::WaitGroup QuorvaneShieldImpl::av_tasks_wg_;

// Lives as long as its scan. The signal is shared by pointer, so a scan that outlasts a stop keeps
// the raised one after stop_signal_ has been replaced.
struct QuorvaneShieldImpl::ScanTicket {
  std::shared_ptr<StopSignal> signal;  // null for a scan that cannot be stopped
  std::optional<qs_base::ScopedWork> work;

  ScanTicket(QuorvaneShieldImpl* impl, bool stoppable) {
    if (!stoppable) return;
    // Signal and registration are taken under one lock, so a stop sees both or neither. If the
    // signal were copied first and the count raised later, a stop in between could find no scans
    // and report success while this one is about to start.
    std::lock_guard lock(impl->stop_mu_);
    signal = impl->stop_signal_;
    work.emplace(&av_tasks_wg_);
  }
  // A null signal reads as not stopped, so a scan that is not stoppable ends early only when its
  // caller cancels or goes away.
  bool Stopped() const { return signal && signal->raised.load(); }
};

// Counts its scan on construction and takes it off the count on destruction, refused or not. With
// a max of 4 and four scans running, a fifth reads 4 from fetch_add, so held is false; the count
// stands at 5 until the destructor brings it back to 4. Adding and reading in one atomic step
// keeps two calls from both taking the last place.
struct QuorvaneShieldImpl::ScanSlot {
  std::atomic<int>& count;
  const bool held;
  ScanSlot(std::atomic<int>& c, int max) : count(c), held(c.fetch_add(1) < max) {}
  ~ScanSlot() { count.fetch_sub(1); }
};

QuorvaneShieldImpl::QuorvaneShieldImpl(int max_scans)
    : logger_(qs_config::Logger(qs_config::kDefaultLoggerName)),
      stop_signal_(std::make_shared<StopSignal>()),
      max_scans_(max_scans) {}

QuorvaneShieldImpl::~QuorvaneShieldImpl() = default;

// Returns a copy, so callers need not hold cfg_mu_ during long engine work; nothing means that
// InitAntiVirus has not run yet.
std::optional<anti_virus::AntiVirusCfg> QuorvaneShieldImpl::AvCfg() {
  std::lock_guard lock(cfg_mu_);
  if (!av_cfg_) return std::nullopt;
  return *av_cfg_;
}

std::optional<edlp::EdlpCfg> QuorvaneShieldImpl::EdlpConfig() {
  std::lock_guard lock(cfg_mu_);
  if (!edlp_cfg_) return std::nullopt;
  return *edlp_cfg_;
}

anti_virus::AntiVirusController& QuorvaneShieldImpl::Controller(const anti_virus::AntiVirusCfg& cfg) {
  return anti_virus::AntiVirusController::GetInstance(cfg);
}

// An engine is asked for its state only once its slot is filled; before that both of its flags
// keep their default, false. A stuck antivirus engine counts as not enabled, though it is set up.
grpc::Status QuorvaneShieldImpl::FetchQuorvaneShieldStatus(ServerContext*, const Empty*,
                                                           pb::FetchQuorvaneShieldStatusResponse* reply) {
  if (auto cfg = EdlpConfig()) {
    reply->set_edlp_module_inited(true);
    reply->set_edlp_module_enabled(edlp::EdlpFacade::GetInstance(*cfg).IsEngineInited());
  }
  if (auto cfg = AvCfg()) {
    reply->set_av_module_inited(true);
    auto& av = Controller(*cfg);
    reply->set_av_module_enabled(av.IsEngineInited() && !av.EngineStuck());
  }
  reply->set_success(true);
  return grpc::Status::OK;
}

// ---- document text ----

std::string QuorvaneShieldImpl::GetCurrentBundlePath() {
  if (bundle_path_.empty()) {
    bundle_path_ = objc_bridge::FindBundlePathWithIdentifier(objc_bridge::kShieldBundleIdentifier);
    logger_->info("bundle location: {}", bundle_path_);
  }
  return bundle_path_;
}

grpc::Status QuorvaneShieldImpl::InitEdlp(ServerContext*, const pb::InitEdlpRequest* req,
                                          pb::OperationResponse* reply) {
  logger_->info("invoking InitEdlp");
  {
    std::lock_guard lock(cfg_mu_);
    // The first request wins: a repeat succeeds, but its values are ignored. The slot is assigned
    // last, from a finished object, so an exception on the way leaves it empty and a later call
    // can try again.
    if (!edlp_cfg_) {
      auto cfg = std::make_unique<edlp::EdlpCfg>();
      cfg->SetTmpArchiveDir(req->tmp_archive_dir());
      std::filesystem::path bundle = GetCurrentBundlePath();
      cfg->SetOcrModelDir((bundle / "Contents" / "Resources").string());
      edlp_cfg_ = std::move(cfg);
    }
  }
  logger_->info("succeed to init edlp module");
  reply->set_success(true);
  return grpc::Status::OK;
}

grpc::Status QuorvaneShieldImpl::EnableEdlp(ServerContext*, const Empty*, pb::OperationResponse* reply) {
  return SwitchEdlp("EnableEdlp", "succeed to enable edlp module", true, reply);
}

grpc::Status QuorvaneShieldImpl::DisableEdlp(ServerContext*, const Empty*, pb::OperationResponse* reply) {
  return SwitchEdlp("DisableEdlp", "succeed to Disable edlp module", false, reply);
}

// A failure travels in the reply's message, with success left at false, while the status stays OK;
// callers have to look at the reply.
grpc::Status QuorvaneShieldImpl::SwitchEdlp(const char* method, const char* done, bool on,
                                            pb::OperationResponse* reply) {
  logger_->info("invoking {}", method);
  auto cfg = EdlpConfig();
  if (!cfg) {
    logger_->error("invoke {} before edlp engine inited", method);
    reply->set_message(kEdlpNotInited);
    return grpc::Status::OK;
  }
  auto& facade = edlp::EdlpFacade::GetInstance(*cfg);
  auto st = on ? facade.SetupEdlpEngine() : facade.TeardownEdlpEngine();
  if (st.ok()) {
    logger_->info("{}", done);
    reply->set_success(true);
  } else {
    reply->set_message(st.message);
  }
  return grpc::Status::OK;
}

grpc::Status QuorvaneShieldImpl::ParseFileText(ServerContext*, const pb::ParseFileTextRequest* req,
                                               pb::ParseFileTextResponse* reply) {
  logger_->info("invoking ParseFileText");
  auto cfg = EdlpConfig();
  if (!cfg) {
    logger_->error("invoke ParseFileText before edlp engine inited");
    reply->set_message(kEdlpNotInited);
    return grpc::Status::OK;
  }
  std::string text;
  // A caller that opened the file itself names it: only that file is read.
  const edlp::FileIdentity opened{req->device(), req->inode()};
  // An inode of 0 means that no identity was given: a null pointer is passed then, and the device
  // number is ignored.
  auto st = edlp::EdlpFacade::GetInstance(*cfg).ExtractTextFromFile(req->file_path(), &text,
                                                                    req->inode() != 0 ? &opened : nullptr);
  if (st.ok()) {
    reply->set_parsed_text(std::move(text));
    reply->set_success(true);
    reply->set_message(st.message);  // empty, or that part of the text could not be read
  } else {
    reply->set_message(st.message);
  }
  return grpc::Status::OK;
}

// ---- antivirus engine ----

grpc::Status QuorvaneShieldImpl::InitAntiVirus(ServerContext*, const pb::InitAntiVirusRequest* req,
                                               pb::OperationResponse* reply) {
  reply->set_success(true);
  std::lock_guard lock(cfg_mu_);
  // Success is already set, so a repeated call reports success and keeps the first values.
  if (av_cfg_) return grpc::Status::OK;
  auto cfg = std::make_unique<anti_virus::AntiVirusCfg>();
  cfg->SetVdbInstallDir(req->vdb_install_dir());
  cfg->SetQuarantineDir(req->quarantine_dir());
  cfg->SetVdbSrvAddress(req->vdb_srv_address());
  // uint32 on the wire, signed here: a huge value must not turn negative.
  uint32_t interval = req->vdb_update_interval_sec();
  // For example 3000000000 becomes 2147483647, where a plain cast would give -1294967296.
  cfg->SetVdbUpdateIntervalSec(interval > INT32_MAX ? INT32_MAX : static_cast<int32_t>(interval));
  logger_->info("succeed to init anti-virus module");
  logger_->info("vdb srv address: {}", cfg->GetVdbSrvAddress());
  logger_->info("vdb install dir: {}", cfg->GetVdbInstallDir().string());
  logger_->info("vdb update interval seconds: {}", cfg->GetVdbUpdateIntervalSec());
  av_cfg_ = std::move(cfg);
  return grpc::Status::OK;
}

grpc::Status QuorvaneShieldImpl::EnableAntiVirus(ServerContext*, const Empty*, pb::OperationResponse* reply) {
  auto cfg = AvCfg();
  if (!cfg) {
    logger_->error("invoke EnableAntiVirus before anti-virus engine inited");
    reply->set_message(kAvNotInited);
    return grpc::Status::OK;
  }
  auto st = Controller(*cfg).SetupAntiVirusEngine();
  if (st.code == qs_base::Status::kOk || st.code == qs_base::Status::kFailed) {
    logger_->info("succeed to enable anti-virus module");
    reply->set_success(true);
  } else {
    reply->set_message(st.message);
  }
  return grpc::Status::OK;
}

grpc::Status QuorvaneShieldImpl::DisableAntiVirus(ServerContext*, const Empty*, pb::OperationResponse* reply) {
  auto cfg = AvCfg();
  if (!cfg) {
    logger_->error("invoke DisableAntiVirus before anti-virus engine inited");
    reply->set_message(kAvNotInited);
    return grpc::Status::OK;
  }
  auto st = Controller(*cfg).TeardownAntiVirusEngine();
  if (st.code == qs_base::Status::kOk || st.code == qs_base::Status::kFailed) {
    logger_->info("succeed to disable anti-virus module");
    reply->set_success(true);
  } else {
    reply->set_message(st.message);
  }
  return grpc::Status::OK;
}

// ---- scans ----

grpc::Status QuorvaneShieldImpl::TooManyScans() {
  logger_->warn("scan refused: {} scans running", max_scans_);
  // The one status other than OK given in this file. The refusal comes before a ticket is taken or
  // a result written, so a stop does not wait for a refused scan.
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "too many scans running (at most " + std::to_string(max_scans_) + "); try again later");
}

bool QuorvaneShieldImpl::AntiVirusStuck() {
  // Polled by the server's health loop; the answer is false before InitAntiVirus, so a service not
  // yet configured still reports itself serving.
  auto cfg = AvCfg();
  return cfg && Controller(*cfg).EngineStuck();
}

// fd stays the caller's, as do record and reply, which are reused from file to file. A failed scan
// is streamed as well, with its message, and does not end the loop. A stop during ScanFd still
// leads to a written result and to true; the next check of the ticket ends the scan.
bool QuorvaneShieldImpl::ScanOne(ServerContext* ctx, const ScanTicket& ticket, anti_virus::AntiVirusController& av,
                                 const std::string& path, int fd, anti_virus::FileScanningResult* record,
                                 pb::AntiVirusScanResult* reply, ServerWriter<pb::AntiVirusScanResult>* writer) {
  if (ctx->IsCancelled()) return false;
  // A long file is given up at the engine's next read once its caller went
  // away or stopped the scan.
  auto st = av.ScanFd(fd, path, record, [&] { return ctx->IsCancelled() || ticket.Stopped(); });
  QuorvaneShieldModelAdapter::ConvertAntiVirusScanningResult(*record, st, reply);
  // A caller that has gone away cannot take results: its scan ends here
  // rather than run on for no one.
  bool delivered = writer->Write(*reply);
  reply->clear_message();
  return delivered && !ctx->IsCancelled();
}

grpc::Status QuorvaneShieldImpl::AntiVirusScanFiles(ServerContext* ctx, const pb::AntiVirusScanFilesRequest* req,
                                                    ServerWriter<pb::AntiVirusScanResult>* writer) {
  logger_->info("invoking AntiVirusScanFiles");
  auto cfg = AvCfg();
  if (!cfg) {
    logger_->error("invoke AntiVirusScanFiles before anti-virus engine inited");
    return grpc::Status::OK;
  }
  ScanSlot slot(scans_, max_scans_);
  if (!slot.held) return TooManyScans();
  auto& av = Controller(*cfg);
  pb::AntiVirusScanResult reply;
  anti_virus::FileScanningResult record;
  ScanTicket ticket(this, req->is_stoppable());
  for (const auto& path : req->file_paths()) {
    // Asked before the file is opened, so a raised stop costs no further file. With three paths
    // and a stop during the second, the second's result is still streamed and the third is not
    // opened.
    if (ticket.Stopped()) {
      logger_->info("AntiVirusScanFiles stopped");
      return grpc::Status::OK;
    }
    // Opened once, without following a link or blocking, the type checked on
    // the descriptor: a file swapped for a FIFO cannot hold the scan.
    auto fd = qv::OpenRegularFile(path, qv::PathLinks::kNone);
    // A file that cannot be opened is logged and passed over without a reply, so the caller may
    // get fewer results than it named paths.
    if (!fd.ok()) {
      logger_->info("skipped {}: {}", qs_config::LoggedPath(path), fd.error().Text());
      continue;
    }
    if (!ScanOne(ctx, ticket, av, path, fd->Get(), &record, &reply, writer)) {
      logger_->info("AntiVirusScanFiles ended: the caller went away");
      return grpc::Status::OK;
    }
  }
  logger_->info("AntiVirusScanFiles done");
  return grpc::Status::OK;
}

// Same course as AntiVirusScanFiles, but paths and open descriptors come from the traversal
// through visit. One slot and one ticket cover all folders of the request, so a stop ends the
// whole request.
grpc::Status QuorvaneShieldImpl::AntiVirusScanDirs(ServerContext* ctx, const pb::AntiVirusScanDirsRequest* req,
                                                   ServerWriter<pb::AntiVirusScanResult>* writer) {
  logger_->info("invoking AntiVirusScanDir");
  auto cfg = AvCfg();
  if (!cfg) {
    logger_->error("invoke AntiVirusScanDir before anti-virus engine inited");
    return grpc::Status::OK;
  }
  ScanSlot slot(scans_, max_scans_);
  if (!slot.held) return TooManyScans();
  auto& av = Controller(*cfg);
  pb::AntiVirusScanResult reply;
  anti_virus::FileScanningResult record;
  ScanTicket ticket(this, req->is_stoppable());
  // Two flags keep the reasons apart for the final log line. Both also end the loop over the
  // folders: what visit returns goes to the traversal, not to that loop.
  bool stopped = false, gone = false;
  auto visit = [&](const std::string& path, int fd) {
    if (ticket.Stopped()) {
      stopped = true;
      return false;
    }
    gone = !ScanOne(ctx, ticket, av, path, fd, &record, &reply, writer);
    return !gone;
  };
  const auto depth = static_cast<int32_t>(req->max_depth());
  for (const auto& dir : req->dir_paths()) {
    if (stopped || gone) break;
    qs_base::BfsDirectoryTraversal(dir, visit, depth);  // anything but a folder reached without links: nothing
  }
  logger_->info(stopped ? "AntiVirusScanDirs stopped" : gone ? "AntiVirusScanDirs ended: the caller went away"
                                                             : "AntiVirusScanDirs done");
  return grpc::Status::OK;
}

// Raises the current signal, waits for the registered scans, then installs a fresh signal.
// stop_call_mu_ spans all three steps; otherwise a second call could replace the signal while the
// first still waits, and new scans would join the count unsignalled and prolong that wait.
grpc::Status QuorvaneShieldImpl::AntiVirusStopScanning(ServerContext*, const Empty*, pb::OperationResponse* reply) {
  if (!AvCfg()) {
    logger_->error("invoke AntiVirusStopScanning before anti-virus engine inited");
    reply->set_message(kAvNotInited);
    return grpc::Status::OK;
  }
  std::lock_guard one_stop(stop_call_mu_);
  {
    std::lock_guard lock(stop_mu_);
    stop_signal_->raised.store(true);
  }
  // stop_mu_ is free during the wait, so new stoppable scans can still register. They take the
  // raised signal and end before their first file, which keeps them from stretching the wait.
  bool all_ended = av_tasks_wg_.WaitFor(stop_wait_limit_);
  {
    std::lock_guard lock(stop_mu_);
    // Done after a timeout too, or later stoppable scans would start with a raised signal and end
    // at once. A leftover scan stays in the count, so a following stop waits for it as well.
    stop_signal_ = std::make_shared<StopSignal>();
  }
  if (!all_ended) {
    // A scan stuck in one file keeps its raised signal and ends at its next file.
    logger_->warn("stoppable scans still running after {} ms", stop_wait_limit_.count());
    reply->set_message("scans did not stop in time; they end after their current file");
    return grpc::Status::OK;
  }
  logger_->info("succeed to stop anti-virus scanning");
  reply->set_success(true);
  return grpc::Status::OK;
}

// ---- quarantine ----

std::optional<std::string> QuorvaneShieldImpl::EntryPath(const anti_virus::AntiVirusCfg& cfg,
                                                         const std::string& uuid) {
  // The uuid comes from the request and becomes part of a path, so it is checked before it is
  // joined.
  if (!anti_virus::IsValidQuarantineUuid(uuid)) return std::nullopt;
  std::string dir = cfg.GetQuarantineDir().string();
  if (!dir.empty() && dir.back() == '/') return dir + uuid;
  return dir + "/" + uuid;
}

grpc::Status QuorvaneShieldImpl::MoveQuarantined(QuarantineMove move, const std::string& uuid,
                                                 const std::string& origin, pb::OperationResponse* reply) {
  const bool into = move == QuarantineMove::kInto;
  auto cfg = AvCfg();
  if (!cfg) {
    logger_->error(into ? "invoke AntiVirusQuarantineFile before anti-virus engine inited"
                        : "invoke AntiVirusRecoverFile before anti-virus engine inited");
    reply->set_message(kAvNotInited);
    return grpc::Status::OK;
  }
  // Only the check is wanted here; the path is dropped, as the handler takes folder and uuid
  // separately.
  if (!EntryPath(*cfg, uuid)) {
    reply->set_message("invalid quarantine uuid");
    return grpc::Status::OK;
  }
  anti_virus::QuarantineHandler store(cfg->GetQuarantineDir(), anti_virus::CurrentQuarantineKey());
  auto st = into ? store.QuarantineFile(uuid, origin) : store.RecoverFile(uuid, origin);
  if (!st.ok()) {
    logger_->error("{} of {} failed: {}", into ? "quarantine" : "recovery", qs_config::LoggedPath(origin), st.message);
    reply->set_message(st.message);
    return grpc::Status::OK;
  }
  logger_->info("succeed to do {} operation against {}", into ? "quarantine" : "recovery",
                qs_config::LoggedPath(origin));
  reply->set_success(true);
  return grpc::Status::OK;
}

grpc::Status QuorvaneShieldImpl::AntiVirusQuarantineFile(ServerContext*, const pb::AntiVirusQuarantineFileRequest* req,
                                                         pb::OperationResponse* reply) {
  return MoveQuarantined(QuarantineMove::kInto, req->uuid(), req->origin_file_path(), reply);
}

grpc::Status QuorvaneShieldImpl::AntiVirusRecoverFile(ServerContext*, const pb::AntiVirusRecoverFileRequest* req,
                                                      pb::OperationResponse* reply) {
  return MoveQuarantined(QuarantineMove::kOutOf, req->uuid(), req->origin_file_path(), reply);
}

grpc::Status QuorvaneShieldImpl::AntiVirusDeleteQuarantineZoneItem(
    ServerContext*, const pb::AntiVirusDeleteQuarantineZoneItemRequest* req, pb::OperationResponse* reply) {
  auto cfg = AvCfg();
  if (!cfg) {
    logger_->error("invoke AntiVirusDeleteQuarantineZoneItem before anti-virus engine inited");
    reply->set_message(kAvNotInited);
    return grpc::Status::OK;
  }
  auto entry = EntryPath(*cfg, req->uuid());
  if (!entry) {
    reply->set_message("invalid quarantine uuid");
    return grpc::Status::OK;
  }
  struct stat st {};
  // With lstat a link whose target is gone still counts as an entry and can be removed.
  if (::lstat(entry->c_str(), &st) == 0) {
    // unlink removes a link itself, never what it points to; rmdir an empty folder.
    if (S_ISDIR(st.st_mode) ? ::rmdir(entry->c_str()) != 0 : ::unlink(entry->c_str()) != 0) {
      logger_->warn("could not remove {}: {}", *entry, qv::ErrnoText(errno));
    }
    // Its record goes with it (none for entries of earlier versions).
    std::string record = cfg->GetQuarantineDir().string() + "/" + anti_virus::kQuarantineRecordsFolder + "/" + req->uuid();
    // ENOENT is no trouble, as an entry may have no record. The record's turn comes after the
    // entry, and only when lstat found one.
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
      logger_->warn("could not remove {}: {}", record, qv::ErrnoText(errno));
    }
    reply->set_message("success to delete " + *entry);
  } else {
    // A missing entry is reported as a success with this message, so a repeated delete does no
    // harm.
    reply->set_message(*entry + " doesn't exist");
  }
  reply->set_success(true);
  logger_->info("succeed to delete item in quarantine zone, message: {}", reply->message());
  return grpc::Status::OK;
}

// ---- applications ----

grpc::Status QuorvaneShieldImpl::FetchActivatedApp(ServerContext*, const Empty*, pb::FetchActivatedAppResponse* reply) {
  // The two application calls need no Init call first. Finding no active application is an
  // ordinary outcome: the message says so and success stays false.
  auto app = objc_bridge::ActivatedApp();
  if (!app) {
    reply->set_message("failed to fetch activated app");
    return grpc::Status::OK;
  }
  QuorvaneShieldModelAdapter::ConvertOsxApp(*app, reply->mutable_activated_app());
  reply->set_success(true);
  logger_->info("succeed to invoke FetchActivatedApp");
  return grpc::Status::OK;
}

grpc::Status QuorvaneShieldImpl::FetchRunningApps(ServerContext*, const Empty*, pb::FetchRunningAppsResponse* reply) {
  // Entries are filled in place inside the reply; an empty list is still a success.
  for (const auto& app : objc_bridge::RunningApps()) {
    QuorvaneShieldModelAdapter::ConvertOsxApp(app, reply->add_running_apps());
  }
  reply->set_success(true);
  logger_->info("succeed to invoke FetchRunningApps");
  return grpc::Status::OK;
}

}  // namespace qs_service
