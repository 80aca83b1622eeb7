// The agent's encrypted key-value store: one SQLCipher database in the store
// folder, encrypted as a whole file with a random 256-bit data key. The data
// key is kept wrapped (AES-128-GCM) by the 16-byte master key in the folder's
// key file and replaced by a rekey once it is older than the rotation period.
// Keys are byte strings in a WITHOUT ROWID primary key, so prefix queries are
// byte-ordered range scans; expiry is a column. The file is held in exclusive
// locking mode while open: another process cannot read it until Close.
//
// Locking: mu_ guards the connection and closed_; every operation and every
// transaction holds it for its whole length (it also guards stmts_), so transactions never
// interleave and nothing runs after Close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv/clock.h"
#include "qv/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::agent::storage {

using Bytes = std::string;
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDefaultTTL = std::chrono::seconds(7776000);  // 90 days
inline constexpr Duration kDefaultRotation = std::chrono::hours(24 * 30);
inline constexpr Duration kDefaultGCPeriod = std::chrono::hours(3);
inline constexpr size_t kMasterKeySize = 16;

const Error& ErrInvalidCfg();
const Error& ErrInit();
const Error& ErrKeyNotFound();
const Error& ErrClosed();

struct Cfg {
  std::string DBPath;
  std::string EncryptionKey;  // exactly 16 bytes
  Duration EncryptionKeyRotationDuration = kDefaultRotation;
  Duration GCPeriod = kDefaultGCPeriod;
};

class Store;

// Steps of one transaction. Reads see the transaction's own writes.
class Txn {
 public:
  Result<bool> Exists(std::string_view key);
  Result<Bytes> Get(std::string_view key);
  // ttl 0: 90 days; negative: never expires.
  Error Set(std::string_view key, std::string_view value, Duration ttl);
  Error Delete(std::string_view key);
  // Live values whose keys begin with prefix, in ascending byte order of key.
  Result<std::vector<Bytes>> Scan(std::string_view prefix);
  // Same, with the keys.
  Result<std::vector<std::pair<Bytes, Bytes>>> ScanKeys(std::string_view prefix);

 private:
  friend class Store;
  Txn(Store& s, bool writable) : s_(s), writable_(writable) {}
  Store& s_;
  bool writable_;
};

class Store {
 public:
  // Opens or creates the store in cfg.DBPath (made 0700 when absent).
  static Result<std::shared_ptr<Store>> Open(Cfg cfg, Clock& clock = RealClock());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Result<bool> Exists(std::string_view key);
  Result<Bytes> GetItemCopy(std::string_view key);
  Error SetItem(std::string_view key, std::string_view value, Duration ttl);
  Error DeleteItem(std::string_view key);
  Result<std::vector<Bytes>> QueryAll(std::string_view prefix);

  // Runs fn in one transaction: committed when fn returns ok, rolled back
  // otherwise. View refuses writes.
  Error Update(const std::function<Error(Txn&)>& fn);
  Error View(const std::function<Error(Txn&)>& fn);

  // Deletes expired entries and returns their pages to the file system.
  Error RunGC();
  // Replaces the data key when it is older than the rotation period (or
  // always with force).
  Error RotateIfDue(bool force = false);

  // Later calls fail with ErrClosed.
  void Close();

  const Cfg& cfg() const { return cfg_; }
  std::string DatabaseFile() const;

 private:
  friend class Txn;
  friend class Stmt;
  Store(Cfg cfg, Clock& clock) : cfg_(std::move(cfg)), clock_(clock) {}
  Error OpenLocked();
  Error RunTxn(bool writable, const std::function<Error(Txn&)>& fn);
  Error Exec(const char* sql);
  // One statement without rows, from the cache.
  Error Step(const char* sql);
  // The cached prepared statement for sql; nullptr when it does not compile.
  sqlite3_stmt* Prepared(const std::string& sql);
  int64_t NowSeconds() const;

  const Cfg cfg_;
  Clock& clock_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  bool closed_ = false;
  int64_t key_created_ = 0;  // unix seconds of the data key
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// Reads the 16-byte master key from path, or creates it with random bytes
// (file 0600, O_NOFOLLOW, folder made 0700) when absent.
Result<std::string> LoadOrCreateMasterKey(const std::string& path);

// A folder the agent keeps its data in: refused when it is a link or another
// account's; made private (0700) when others may write it and it lacks the
// sticky bit.
Error CheckPrivateFolder(const std::string& dir);

}  // namespace qv::agent::storage
