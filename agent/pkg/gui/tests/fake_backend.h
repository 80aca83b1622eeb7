// A Backend for the GUI service's tests: events and quarantine records in
// memory, quarantine as a rename into a folder of the test, and scans that
// run until they are cancelled or stopped.
//
// Locking: mu_ guards every field below it; the condition variable wakes
// scans on a stop and waiters on a scan's start.
#pragma once

#include <atomic>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "qv/agent/gui/backend.h"

namespace qv::agent::gui {

class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::string quar_dir) : quar_dir_(std::move(quar_dir)) {}

  // Settings.
  Result<ModuleStatus> status = ModuleStatus{true, false};
  std::atomic<bool> receiving{true};
  bool policy_job = true, av_enabled = true, dlp_enabled = false, scanner_nil = false;
  Result<helper::OSVersion> os = helper::OSVersion{14, 2, 0};
  std::string home;

  void AddEvent(const std::string& id, const std::string& path, int threat_type) {
    AVEvent e;
    e.set_event_id(id);
    e.set_threat_type(static_cast<decltype(e.threat_type())>(threat_type));
    e.mutable_threat_file()->set_object_path(path);
    std::lock_guard lock(mu_);
    events_[id] = e;
  }
  // What the latest scan could not scan in full.
  void SetNotScanned(NotScannedFiles n) {
    std::lock_guard lock(mu_);
    not_scanned_ = std::move(n);
  }
  // Calls that reached the event store or the quarantine box.
  int StoreCalls() {
    std::lock_guard lock(mu_);
    return store_calls_;
  }
  int Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  int ScansRunning() {
    std::lock_guard lock(mu_);
    return scans_running_;
  }
  // A scan as the scheduler runs one: until the scanning service is told to
  // stop. Returns true when a stop ended it.
  bool ScheduledScan(const Context& ctx) { return RunScan(ctx); }

  Result<ModuleStatus> FetchModuleStatus() override { return status; }
  bool AvPolicyJobRegistered() override { return policy_job; }
  bool AvEnabledByPolicy() override { return av_enabled; }
  bool DlpEnabledByPolicy() override { return dlp_enabled; }
  bool DlpReceiving() override { return receiving; }

  Result<std::vector<AVEvent>> QueryAllEvents() override {
    std::lock_guard lock(mu_);
    std::vector<AVEvent> out;
    for (auto& [id, e] : events_) out.push_back(e);
    return out;
  }
  Result<AVEvent> QueryEvent(const std::string& id) override {
    std::lock_guard lock(mu_);
    store_calls_++;
    auto it = events_.find(id);
    if (it == events_.end()) return Error::New("key not found");
    return it->second;
  }
  bool QuarRecordExists(const std::string& id) override {
    std::lock_guard lock(mu_);
    return records_.count(id) > 0;
  }
  std::vector<ZoneRecord> QuarRecords() override {
    std::lock_guard lock(mu_);
    std::vector<ZoneRecord> out;
    for (auto& [id, r] : records_) out.push_back(r);
    return out;
  }
  Error QuarFile(const AVEvent& e) override {
    std::lock_guard lock(mu_);
    store_calls_++;
    const std::string& path = e.threat_file().object_path();
    if (std::rename(path.c_str(), (quar_dir_ + "/" + e.event_id()).c_str()) != 0) return ErrnoError("quar " + path, errno);
    records_[e.event_id()] = ZoneRecord{e.event_id(), path, static_cast<int>(e.threat_type()), 1700000000};
    return {};
  }
  Error RecoverFile(const AVEvent& e) override {
    std::lock_guard lock(mu_);
    store_calls_++;
    if (!records_.count(e.event_id())) return Error::New("file not exist");
    const std::string& path = e.threat_file().object_path();
    if (std::rename((quar_dir_ + "/" + e.event_id()).c_str(), path.c_str()) != 0) return ErrnoError("recover " + path, errno);
    records_.erase(e.event_id());
    return {};
  }
  Error DeleteQuarFile(const std::string& id, const std::string&) override {
    std::lock_guard lock(mu_);
    store_calls_++;
    if (!records_.count(id)) return {};
    std::remove((quar_dir_ + "/" + id).c_str());
    records_.erase(id);
    return {};
  }

  Error ScanUserFolders(const Context& ctx) override {
    if (scanner_nil) return ErrScannerNil();
    (void)RunScan(ctx);  // ended by a stop or by ctx: either is the end of the stream
    return {};
  }
  NotScannedFiles NotScanned() override {
    std::lock_guard lock(mu_);
    return not_scanned_;
  }
  Result<StopReply> StopScanning(const Context&) override {
    std::lock_guard lock(mu_);
    stops_++;
    stop_generation_++;
    cv_.notify_all();
    return StopReply{true, ""};
  }

  Result<helper::OSVersion> OsVersion() override { return os; }
  std::string ConsoleHomeDir() override { return home; }

 private:
  bool RunScan(const Context& ctx) {
    // A cancelled scan wakes through its context's callback, which takes
    // mu_: registered before mu_ is held, since it may run at once.
    const uint64_t id = ctx.OnCancel([this] {
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const int generation = stop_generation_;
    scans_running_++;
    cv_.wait(lock, [&] { return stop_generation_ != generation || ctx.Cancelled(); });
    const bool stopped = stop_generation_ != generation;
    scans_running_--;
    lock.unlock();
    ctx.RemoveCallback(id);
    return stopped;
  }

  const std::string quar_dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, AVEvent> events_;
  std::map<std::string, ZoneRecord> records_;
  NotScannedFiles not_scanned_;
  int store_calls_ = 0, stops_ = 0, scans_running_ = 0, stop_generation_ = 0;
};

}  // namespace qv::agent::gui
