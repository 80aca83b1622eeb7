// The process's antivirus engine: set up after a first database update (or
// on the database an earlier run installed), scans for the service's
// handlers, renews the database in a background task and rebuilds the
// scanner after each successful renewal, and is torn down on request.
//
// Locks, in this order:
//   engine_mutex_   serialises set-up and teardown (also set-up's first update
//                   and teardown's wait for the update task);
//   scanner_mutex_  guards scanner_: scans hold it shared, installing or
//                   destroying a scanner holds it exclusively, so a scanner
//                   is never destroyed under a running scan.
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
#include <shared_mutex>
#include <string>

#include "anti_virus/av_cfg.h"
#include "anti_virus/malware_scanner.h"
#include "anti_virus/scanning_result.h"
#include "anti_virus/status.h"
#include "qv/thread.h"

namespace anti_virus {

class AntiVirusController {
 public:
  // The process-wide controller, made from the first caller's configuration.
  static AntiVirusController& GetInstance(const AntiVirusCfg& cfg);

  // Tests make their own; the service uses GetInstance. `update_period`
  // defaults to the settings' vdb_update_period_sec (12 hours).
  explicit AntiVirusController(const AntiVirusCfg& cfg, std::chrono::seconds update_period = {});
  ~AntiVirusController();

  // 0: set up (or set up before); 3: no database; 4: an update is running;
  // 5: the scanner could not be made.
  Status SetupAntiVirusEngine();
  // Always 0.
  Status TeardownAntiVirusEngine();
  // 0: scanned; 1 (empty message): no engine, result untouched; 2: not scanned.
  Status ScanFile(const std::filesystem::path& path, FileScanningResult* result);

  void EnableVdbUpdateTask();
  void DisableVdbUpdateTask();
  // Single flight: a second caller returns at once.
  void UpdateVdb();

  bool IsEngineInited() const { return is_engine_inited_.load(); }
  bool IsVdbInstalled() const { return is_vdb_installed_.load(); }

 private:
  void VdbUpdateTaskWrapper();
  // After a successful update: a scanner on the new database replaces the
  // running one, if any.
  void RebuildScanner();

  const std::string vdb_srv_address_;
  const std::filesystem::path vdb_install_dir_;
  const std::chrono::seconds update_period_;

  std::atomic<bool> is_engine_inited_{false};
  std::atomic<bool> is_vdb_installed_{false};
  std::atomic<bool> is_vdb_updating_{false};
  std::atomic<bool> is_vdb_updating_flag_{false};
  std::atomic<bool> is_vdb_update_task_running_flag_{false};

  std::mutex engine_mutex_;
  std::shared_mutex scanner_mutex_;
  std::unique_ptr<MalwareScanner> scanner_;  // guarded by scanner_mutex_

  std::mutex task_mutex_;
  std::condition_variable task_cv_;
  bool task_stop_ = false;  // guarded by task_mutex_
  qv::Thread update_task_;
};

}  // namespace anti_virus
