// The process's antivirus engine: set up after a first database update (or
// on the database an earlier run installed), scans for the service's
// handlers, renews the database in a background task and rebuilds the
// scanner after each successful renewal, and is torn down on request.
//
// A scan holds its own reference to the scanner it started on, so teardown
// and a rebuild never wait for a scan: the old engine goes when its last scan
// ends. A user can make a file that never yields its bytes; such a scan must
// not hold anything another call waits for. Each scan records when the
// engine last asked for bytes; one that has not asked for `stuck_after` is
// stuck: it is given up at its next read, and EngineStuck() says so (the
// service then reports itself not serving, so the agent restarts it).
//
// Locks, in this order:
//   engine_mutex_   serialises set-up and teardown (also set-up's first update
//                   and teardown's wait for the update task);
//   scanner_mutex_  guards scanner_, held only to copy or swap the pointer;
//   inflight_mutex_ guards the list of scans in flight (taken alone);
//   task_mutex_     guards the update task's stop flag (taken alone).
// The update task takes only scanner_mutex_ (to swap in a rebuilt scanner),
// so teardown can wait for it while holding engine_mutex_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <functional>
#include <set>
#include <string>

#include "anti_virus/av_cfg.h"
#include "anti_virus/malware_scanner.h"
#include "anti_virus/scanning_result.h"
#include "anti_virus/status.h"
#include "qv/clock.h"
#include "qv/mutex.h"
#include "qv/thread.h"

namespace anti_virus {

struct ScanWatch {
  qv::Clock* clock = &qv::RealClock();
  // Longer than the engine's own limit on one file's scan time (120 s), so a
  // slow but working scan is never taken for a stuck one.
  std::chrono::seconds stuck_after{180};
};

class AntiVirusController {
 public:
  // Asked before each read of a scan: true ends the scan (the caller went
  // away or stopped it).
  using Cancelled = std::function<bool()>;

  // The process-wide controller, made from the first caller's configuration.
  static AntiVirusController& GetInstance(const AntiVirusCfg& cfg);

  // Tests make their own; the service uses GetInstance. `update_period`
  // defaults to the settings' vdb_update_period_sec (12 hours).
  explicit AntiVirusController(const AntiVirusCfg& cfg, std::chrono::seconds update_period = {},
                               ScanWatch watch = {});
  ~AntiVirusController();

  // 0: set up (or set up before); 3: no database; 4: an update is running;
  // 5: the scanner could not be made.
  Status SetupAntiVirusEngine();
  // Always 0.
  Status TeardownAntiVirusEngine();
  // 0: scanned; 1 (empty message): no engine, result untouched; 2: not
  // scanned. The file is opened once without following links or blocking.
  Status ScanFile(const std::filesystem::path& path, FileScanningResult* result);
  // The same on a regular file the caller opened.
  Status ScanFd(int fd, const std::filesystem::path& path, FileScanningResult* result,
                const Cancelled& cancelled = {});
  // True while a scan has made no progress for stuck_after; it is marked to
  // be given up at its next read.
  bool EngineStuck();

  void EnableVdbUpdateTask();
  void DisableVdbUpdateTask();
  // Single flight: a second caller returns at once.
  void UpdateVdb();

  bool IsEngineInited() const { return is_engine_inited_.load(); }
  bool IsVdbInstalled() const { return is_vdb_installed_.load(); }

 private:
  struct InFlight;
  void VdbUpdateTaskWrapper();
  std::shared_ptr<MalwareScanner> CurrentScanner();
  // After a successful update: a scanner on the new database replaces the
  // running one, if any.
  void RebuildScanner();

  const std::string vdb_srv_address_;
  const std::filesystem::path vdb_install_dir_;
  const std::chrono::seconds update_period_;
  const ScanWatch watch_;

  std::atomic<bool> is_engine_inited_{false};
  std::atomic<bool> is_vdb_installed_{false};
  std::atomic<bool> is_vdb_updating_{false};
  std::atomic<bool> is_vdb_updating_flag_{false};
  std::atomic<bool> is_vdb_update_task_running_flag_{false};

  std::mutex engine_mutex_;
  qv::Mutex scanner_mutex_;
  std::shared_ptr<MalwareScanner> scanner_ QV_GUARDED_BY(scanner_mutex_);
  qv::Mutex inflight_mutex_;
  std::set<InFlight*> inflight_ QV_GUARDED_BY(inflight_mutex_);

  std::mutex task_mutex_;
  std::condition_variable task_cv_;
  bool task_stop_ = false;  // guarded by task_mutex_
  qv::Thread update_task_;
};

}  // namespace anti_virus
