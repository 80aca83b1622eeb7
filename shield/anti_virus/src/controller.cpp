/*
 * Keeps one malware scanner ready over the installed virus database, hands it to scans and renews
 * it from a background update thread. Scans copy the shared pointer under scanner_mutex_ and then
 * work without the lock, so a rebuild or teardown can replace it while they run. Setup and
 * teardown exclude each other through engine_mutex_; the update thread does not take that one, so
 * teardown can join the thread while holding it. Running scans are also listed in inflight_, where
 * EngineStuck looks for those that stopped reading.
 */
#include "anti_virus/controller.h"

#include "anti_virus/vdb_updater.h"
#include "qv/safe_open.h"
#include "qs_config/loggers.h"
#include "qs_config/settings.h"

namespace anti_virus {
namespace {

std::shared_ptr<spdlog::logger> Log() { return qs_config::Logger(qs_config::kAvLoggerName); }

// Clears a flag on every way out.
struct FlagReset {
  std::atomic<bool>& flag;
  ~FlagReset() { flag.store(false); }
};

int64_t Ticks(qv::Clock::MonoTime t) { return t.time_since_epoch().count(); }

}  // namespace

// Progress of one running scan, kept on ScanFd's stack. The scan stamps last_read while
// EngineStuck may read it and set abandon from another thread, hence the atomics.
struct AntiVirusController::InFlight {
  const ScanWatch* watch;
  const Cancelled* cancelled;
  std::atomic<int64_t> last_read;
  std::atomic<bool> abandon{false};

  static long OnRead(void* ctx, unsigned long long) {
    auto* f = static_cast<InFlight*>(ctx);
    f->last_read.store(Ticks(f->watch->clock->Mono()));
    bool cancelled = *f->cancelled && (*f->cancelled)();
    return cancelled || f->abandon.load() ? 1 : 0;
  }
};

// Only the first call's cfg takes effect; later calls get the same instance whatever they pass.
AntiVirusController& AntiVirusController::GetInstance(const AntiVirusCfg& cfg) {
  static std::once_flag once;
  static AntiVirusController* instance = nullptr;
  std::call_once(once, [&] { instance = new AntiVirusController(cfg); });  // lives until the process ends
  return *instance;
}

AntiVirusController::AntiVirusController(const AntiVirusCfg& cfg, std::chrono::seconds update_period,
                                         ScanWatch watch)
    : vdb_srv_address_(cfg.GetVdbSrvAddress()),
      vdb_install_dir_(cfg.GetVdbInstallDir()),
      update_period_(update_period.count() > 0
                         ? update_period
                         : std::chrono::seconds(qs_config::CurrentSettings().vdb_update_period_sec)),
      watch_(watch) {}

AntiVirusController::~AntiVirusController() {
  // The task's thread uses this object and may replace scanner_, so it must have ended before
  // anything is released.
  DisableVdbUpdateTask();
  qv::MutexLock lock(scanner_mutex_);
  scanner_.reset();
}

Status AntiVirusController::SetupAntiVirusEngine() {
  std::lock_guard engine_lock(engine_mutex_);
  if (is_engine_inited_.load()) {
    Log()->info("anti-virus engine has been setup before");
    return Status::Fail(Status::kOk, "anti-virus engine has been setup before");
  }
  EnableVdbUpdateTask();
  // The task waits a full period before its first update, so a first setup fetches the database
  // here, on the caller's thread.
  if (!is_vdb_installed_.load()) UpdateVdb();
  bool earlier_database = false;
  if (!is_vdb_installed_.load()) {
    // The update server may be down: a database an earlier run installed
    // still protects better than none.
    earlier_database = std::filesystem::exists(vdb_install_dir_ / kResourceFileName);
    if (!earlier_database) {
      Log()->info("vdf database is not installed, skip the SetupAntiVirusEngine");
      return Status::Fail(Status::kNoDatabase, "vdf database is not installed");
    }
  }
  if (is_vdb_updating_.load()) {
    Log()->info("vdf database is updating, skip the SetupAntiVirusEngine");
    return Status::Fail(Status::kUpdating, "another updating task is running");
  }
  auto scanner = MalwareScanner::Create(vdb_install_dir_);
  if (!scanner.ok()) {
    Log()->error("{}", scanner.error().Text());
    // The check above saw only that the file exists; an earlier database that does not load is
    // reported as no database.
    if (earlier_database) return Status::Fail(Status::kNoDatabase, "vdf database is not installed");
    return Status::Fail(Status::kNoScanner, "failed to create scanner instance");
  }
  if (earlier_database) Log()->warn("update failed: using the virus database installed earlier");
  {
    qv::MutexLock lock(scanner_mutex_);
    scanner_ = std::move(*scanner);
  }
  is_engine_inited_.store(true);
  return Status::Ok();
}

Status AntiVirusController::TeardownAntiVirusEngine() {
  std::lock_guard engine_lock(engine_mutex_);
  if (!is_engine_inited_.load()) {
    Log()->info("anti-virus engine has not been initialized before");
    return Status::Fail(Status::kOk, "anti-virus engine has not been initialized before");
  }
  DisableVdbUpdateTask();
  // Declared outside the locked block so that the engine, if this is the last reference, is
  // destroyed after scanner_mutex_ is free again.
  std::shared_ptr<MalwareScanner> old;
  {
    qv::MutexLock lock(scanner_mutex_);
    old = std::move(scanner_);
    is_engine_inited_.store(false);
  }
  // A scan still running keeps its own reference: the engine goes when it
  // ends, and a stuck one never holds teardown.
  old.reset();
  return Status::Ok();
}

std::shared_ptr<MalwareScanner> AntiVirusController::CurrentScanner() {
  qv::MutexLock lock(scanner_mutex_);
  return scanner_;
}

Status AntiVirusController::ScanFile(const std::filesystem::path& path, FileScanningResult* result) {
  if (!CurrentScanner()) return Status::Fail(Status::kFailed, "");
  auto fd = qv::OpenRegularFile(path.string(), qv::PathLinks::kNone);
  if (!fd.ok()) {
    result->Reset();
    result->SetFilePath(path);
    result->SetIsFileClean(false);  // not scanned is never clean
    return Status::Fail(Status::kFileNotProcessed, "failed to scan file: " + fd.error().Text());
  }
  return ScanFd(fd->Get(), path, result);
}

Status AntiVirusController::ScanFd(int fd, const std::filesystem::path& path, FileScanningResult* result,
                                   const Cancelled& cancelled) {
  auto scanner = CurrentScanner();
  if (!scanner) return Status::Fail(Status::kFailed, "");
  // last_read starts at now, so a scan that has not read yet still gets the full stuck_after. f
  // lives on this stack: it must leave inflight_ before the return, or EngineStuck would follow a
  // dead pointer.
  InFlight f{&watch_, &cancelled, Ticks(watch_.clock->Mono())};
  {
    qv::MutexLock lock(inflight_mutex_);
    inflight_.insert(&f);
  }
  Status st = scanner->ScanFd(fd, path, result, &InFlight::OnRead, &f);
  {
    qv::MutexLock lock(inflight_mutex_);
    inflight_.erase(&f);
  }
  return st;
}

bool AntiVirusController::EngineStuck() {
  const int64_t now = Ticks(watch_.clock->Mono());
  const int64_t limit = std::chrono::duration_cast<qv::Clock::MonoTime::duration>(watch_.stuck_after).count();
  bool stuck = false;
  qv::MutexLock lock(inflight_mutex_);
  for (InFlight* f : inflight_) {
    // With stuck_after at 60 s, a scan silent for 59 s passes and one silent for 60 s is stuck.
    // The loop goes on after a hit so that the other stuck scans are marked too.
    if (now - f->last_read.load() < limit) continue;
    // exchange logs a scan once, however often this is polled. The mark takes effect only when the
    // scan next calls OnRead.
    if (!f->abandon.exchange(true)) Log()->error("a scan made no progress for {} s: giving it up", watch_.stuck_after.count());
    stuck = true;
  }
  return stuck;
}

void AntiVirusController::UpdateVdb() {
  if (is_vdb_updating_flag_.exchange(true)) {
    Log()->info("another updating task is running");
    return;
  }
  FlagReset clear_flag{is_vdb_updating_flag_};
  is_vdb_updating_.store(true);
  // Destroyed before clear_flag, so is_vdb_updating_ is already false when the next updater can
  // enter and set it; the other order could wipe out that updater's true.
  FlagReset clear_updating{is_vdb_updating_};
  Log()->info("start updating virus database");
  auto updater = LameVdbUpdater::Create(vdb_srv_address_, vdb_install_dir_);
  if (!updater.ok()) {
    Log()->error("failed to update anti-virus database, error: {}", updater.error().Text());
    return;
  }
  Status st = updater->UpdateVirusDatabase();
  if (!st.ok()) {
    Log()->error("failed to update anti-virus database, error: {}", st.message);
    return;
  }
  Log()->info("succeed to update virus database");
  is_vdb_installed_.store(true);
  RebuildScanner();
}

void AntiVirusController::RebuildScanner() {
  // During setup's own update this is still false; setup then builds the scanner itself.
  if (!is_engine_inited_.load()) return;
  auto fresh = MalwareScanner::Create(vdb_install_dir_);  // built before the lock: scans go on meanwhile
  if (!fresh.ok()) {
    Log()->error("keeping the running scanner: {}", fresh.error().Text());
    return;
  }
  std::shared_ptr<MalwareScanner> old;
  {
    qv::MutexLock lock(scanner_mutex_);
    if (!scanner_) return;  // torn down meanwhile
    old = std::move(scanner_);
    scanner_ = std::move(*fresh);
  }
  Log()->info("scanner rebuilt on the updated virus database");
}

void AntiVirusController::EnableVdbUpdateTask() {
  if (is_vdb_update_task_running_flag_.exchange(true)) return;
  Log()->info("enable virus database updating cron job");
  {
    std::lock_guard lock(task_mutex_);
    // A stop left from an earlier disable would end the new thread at once.
    task_stop_ = false;
  }
  update_task_.Join();  // the previous, finished task
  update_task_ = qv::Thread("vdb-update", [this] { VdbUpdateTaskWrapper(); });
}

void AntiVirusController::DisableVdbUpdateTask() {
  if (update_task_.Joinable()) {
    Log()->info("disable virus database updating cron job");
    {
      std::lock_guard lock(task_mutex_);
      // Set under the mutex, so the change cannot fall between the task's check of task_stop_ and
      // its sleep, where the notify would be lost.
      task_stop_ = true;
    }
    task_cv_.notify_all();
    update_task_.Join();  // an update in progress finishes first
  }
  is_vdb_update_task_running_flag_.store(false);
}

void AntiVirusController::VdbUpdateTaskWrapper() {
  std::unique_lock lock(task_mutex_);
  for (;;) {
    // True means stop, false means the period ran out. The period starts when the previous update
    // ends: with 3600 s and an update of 120 s, updates start 3720 s apart.
    if (task_cv_.wait_for(lock, update_period_, [this] { return task_stop_; })) return;
    // Unlocked during the update so that DisableVdbUpdateTask can set task_stop_ meanwhile; the
    // next wait_for checks it before sleeping.
    lock.unlock();
    Log()->info("schedule cron job for updating virus database");
    UpdateVdb();
    lock.lock();
  }
}

}  // namespace anti_virus
