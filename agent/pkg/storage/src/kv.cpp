/*
 * Keeps one process-wide Store and forwards key-value calls to it, and runs the periodic job that
 * clears expired rows and rotates the data key. Init installs the store; each forwarding call
 * takes its own shared_ptr through DB(), so g_mu is held only for that copy and the store outlives
 * the call even if Init replaces it. Before Init succeeds they return ErrClosed.
 */
#include "qv/agent/storage/kv.h"

#include <atomic>
#include <mutex>

#include "qv/agent/log/logger.h"

namespace qv::agent::storage {

namespace {
std::mutex g_mu;  // guards g_db
std::shared_ptr<Store> g_db;

const log::Logger& Lg() { return log::KvLogger(); }
}  // namespace

Error Init(const std::string& folder, const std::string& key, Duration rotation, Duration gc_period, Clock& clock) {
  auto s = Store::Open(Cfg{folder, key, rotation, gc_period}, clock);
  if (!s.ok()) return s.error();
  std::lock_guard lock(g_mu);
  g_db = *s;
  return {};
}

std::shared_ptr<Store> DB() {
  std::lock_guard lock(g_mu);
  return g_db;
}

// g_db stays set, so later calls reach the closed store, whose own check returns ErrClosed.
void Close() {
  auto db = DB();
  if (db != nullptr) db->Close();
}

Result<bool> Exists(std::string_view key) {
  auto db = DB();
  if (db == nullptr) return ErrClosed();
  return db->Exists(key);
}

Result<Bytes> GetItemCopy(std::string_view key) {
  Lg().Debug("GetItem " + std::string(key));
  auto db = DB();
  if (db == nullptr) return ErrClosed();
  return db->GetItemCopy(key);
}

Error SetItem(std::string_view key, std::string_view value, Duration ttl) {
  Lg().Debug("SetItem " + std::string(key));
  auto db = DB();
  if (db == nullptr) return ErrClosed();
  return db->SetItem(key, value, ttl);
}

Error DeleteItem(std::string_view key) {
  Lg().Debug("DeleteItem " + std::string(key));
  auto db = DB();
  if (db == nullptr) return ErrClosed();
  return db->DeleteItem(key);
}

Result<std::vector<Bytes>> QueryAll(std::string_view prefix) {
  auto db = DB();
  if (db == nullptr) return ErrClosed();
  auto r = db->QueryAll(prefix);
  if (r.ok() && r->empty()) Lg().Debug("records is null");
  return r;
}

GCDaemonJob::GCDaemonJob(std::shared_ptr<Store> store, Clock& clock)
    : StandardDaemonJob(kGCDaemonJobName, kGCDaemonJobPriority), store_(std::move(store)), clock_(clock) {}

void GCDaemonJob::Run(const Context& job_ctx) {
  const Duration period = store_->cfg().GCPeriod;
  // Sleeps before working, so the first pass comes one period after the start. A failed collection
  // is logged and rotation is still tried in the same pass.
  while (!clock_.Sleep(period, job_ctx) && !job_ctx.Cancelled()) {
    Error err = store_->RunGC();
    if (!err.ok()) Lg().WithError(err).Error("failed to run kv storage garbage collection");
    err = store_->RotateIfDue();
    if (!err.ok()) Lg().WithError(err).Error("failed to rotate kv storage data key");
  }
}

}  // namespace qv::agent::storage
