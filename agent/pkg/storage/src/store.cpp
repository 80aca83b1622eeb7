// Keeps key-value rows with optional expiry in one SQLCipher database, whose data key lies beside
// it sealed under the caller's master key. Store::Open checks the configuration and folder,
// settles which data key fits and creates the table; after that, row reads and writes go through
// RunTxn, which holds mu_ for the whole transaction and hands its callback a Txn. Statements are
// cached per SQL text, borrowed through Stmt and finalized by Close. RotateIfDue leaves a pending
// key file that OpenLocked can finish or drop. The macro must come before sqlite3.h, which
// otherwise hides sqlite3_key and sqlite3_rekey.
#define SQLITE_HAS_CODEC 1
#include "qv/agent/storage/store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "page_cipher.h"
#include "qv/agent/storage/keyring.h"
#include "qv/file.h"

namespace qv::agent::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDbFile = "kv.db";
constexpr const char* kKeyFile = "kv.key";
constexpr const char* kNextKeyFile = "kv.key.next";
// Keys are for this user alone.
constexpr mode_t kKeyFileMode = 0600;

// SQLCipher takes text of the form x'...' with 64 hex digits as the raw key instead of deriving
// one from a passphrase. A 32-byte key gives 2 + 64 + 1 = 67 characters; the byte 0x3f becomes
// "3f".
std::string HexKeyLiteral(const std::string& key) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "x'";
  for (unsigned char c : key) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "'";
}

}  // namespace

// A statement from the store's cache, reset for the next use on scope exit.
class Stmt {
 public:
  Stmt(Store& s, const char* sql) : st_(s.Prepared(sql)) {}
  ~Stmt() {
    // Get stops at its first row, so the reset is what ends that read. Clearing the bindings puts
    // every parameter back to NULL, which Txn::Set relies on when it leaves ?3 unbound for a row
    // without expiry.
    if (st_ != nullptr) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so b need not outlive the call. Parameter
  // numbers start at 1, while those given to Column start at 0.
  void Blob(int i, std::string_view b) {
    sqlite3_bind_blob(st_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  // Copies the value out, since SQLite's pointer lasts only until the statement is stepped or
  // reset.
  Bytes Column(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    return Bytes(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, i)));
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

namespace {

// sqlite3_errmsg tells of the latest call on the connection, so build this before making another.
// In a return statement it runs ahead of Stmt's destructor, whose reset comes later.
Error DbError(sqlite3* db, const std::string& what) { return Error(what + ": " + sqlite3_errmsg(db)); }

// Smallest key greater than every key beginning with prefix; empty when
// there is none (prefix empty or all 0xFF).
std::string UpperBound(std::string_view prefix) {
  // The bytes 'a' 'b' 0xFF lose the 0xFF, which cannot be raised, and then 'b' becomes 'c': the
  // bound is "ac".
  std::string up(prefix);
  while (!up.empty() && static_cast<unsigned char>(up.back()) == 0xff) up.pop_back();
  if (!up.empty()) up.back() = static_cast<char>(static_cast<unsigned char>(up.back()) + 1);
  return up;
}

}  // namespace

const Error& ErrInvalidCfg() {
  static const Error e("invalid kv storage configuration");
  return e;
}
const Error& ErrInit() {
  static const Error e("cannot create kv db instance");
  return e;
}
const Error& ErrKeyNotFound() {
  static const Error e("Key not found");
  return e;
}
const Error& ErrClosed() {
  static const Error e("kv storage is closed");
  return e;
}

std::string Store::DatabaseFile() const { return (fs::path(cfg_.DBPath) / kDbFile).string(); }

int64_t Store::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

// For statements that give no rows: SQLITE_ROW counts as a failure here. RunTxn sends BEGIN and
// COMMIT this way so that they are prepared only once.
Error Store::Step(const char* sql) {
  Stmt st(*this, sql);
  if (!st.ok()) return DbError(db_, sql);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return DbError(db_, sql);
  return {};
}

Error Store::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  // The message belongs to SQLite's allocator; text already holds a copy, and freeing null does
  // nothing.
  sqlite3_free(msg);
  return Error(text);
}

Result<std::shared_ptr<Store>> Store::Open(Cfg cfg, Clock& clock) {
  if (cfg.DBPath.empty()) return ErrInit().Wrap(ErrInvalidCfg().Wrap("DBPath cannot be empty").Text());
  if (cfg.EncryptionKey.size() != kMasterKeySize) {
    return ErrInit().Wrap(ErrInvalidCfg().Wrap("invalid encryption key").Text());
  }
  // Zero or negative durations mean the default, so the rest of the code can count on positive
  // ones.
  if (cfg.EncryptionKeyRotationDuration <= Duration::zero()) cfg.EncryptionKeyRotationDuration = kDefaultRotation;
  if (cfg.GCPeriod <= Duration::zero()) cfg.GCPeriod = kDefaultGCPeriod;
  std::shared_ptr<Store> s(new Store(std::move(cfg), clock));
  // Declared after s so that it is released first: when OpenLocked fails, s is destroyed on return
  // and its destructor locks mu_ again in Close.
  std::lock_guard lock(s->mu_);
  Error err = s->OpenLocked();
  if (!err.ok()) return ErrInit().Wrap(err.Text());
  return s;
}

namespace {

// Opens the database file with one data key and proves the key by reading.
Result<sqlite3*> OpenWithKey(const std::string& file, const std::string& key) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Error(file + ": not a regular file");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message is taken from it before
    // it is closed, and closing null does nothing.
    Error e("open " + file + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  }
  std::string lit = HexKeyLiteral(key);
  UseStorePageCipher();
  // A wrong key is not noticed here but at the first page read, which is why the SELECT on
  // sqlite_master follows. The page size has to be set between the two, after the key and before
  // any page is read.
  sqlite3_key(db, lit.data(), static_cast<int>(lit.size()));
  // One connection, of one process, uses the file: held in exclusive
  // locking mode from the first read, SQLite keeps the WAL index in memory
  // and takes no file locks per transaction (measured: sets a seventh
  // faster, reads nearly twice as fast; 4096-byte pages beat 1024 and 8192).
  rc = sqlite3_exec(db, "PRAGMA cipher_page_size = 4096; PRAGMA locking_mode = EXCLUSIVE; SELECT count(*) FROM sqlite_master;",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error e("open " + file + ": " + sqlite3_errmsg(db));
    sqlite3_close(db);
    return e;
  }
  return db;
}

}  // namespace

// Accepts only a real directory owned by the effective user. lstat looks at the name itself, so a
// link is refused even when it leads to a good folder.
Error CheckPrivateFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoError("stat " + dir, errno);
  if (S_ISLNK(st.st_mode)) return Error(dir + ": a symbolic link, not our folder");
  if (!S_ISDIR(st.st_mode)) return Error(dir + ": not a folder");
  if (st.st_uid != ::geteuid()) return Error(dir + ": belongs to uid " + std::to_string(st.st_uid));
  // 022 are the write bits of group and others. Mode 0755 passes untouched and 0775 is narrowed to
  // 0700; 01777 also passes, because the sticky bit keeps other users from renaming or removing
  // our entries.
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    // Ours, but others could plant or swap entries in it: make it private.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + dir, errno);
    // Works on the opened directory rather than its name, so a swap of the name in between cannot
    // redirect the change.
    int rc = ::fchmod(fd, 0700);
    int err = errno;
    ::close(fd);
    if (rc != 0) return ErrnoError("chmod " + dir, err);
  }
  return {};
}

Error Store::OpenLocked() {
  std::error_code ec;
  fs::path dir(cfg_.DBPath);
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Error("create " + dir.string() + ": " + ec.message());
    // Narrows only the last folder; parents made on the way keep the mode that the umask gave
    // them.
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  if (Error err = CheckPrivateFolder(dir.string()); !err.ok()) return err;
  // SQLite opens its side files by name, following links: one planted while
  // the folder was open to others would have it write wherever the link says.
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    std::string file = DatabaseFile() + side;
    struct stat st {};
    // Regular side files must stay: a WAL may hold commits not yet copied into the database. For a
    // link, unlink removes the link and not its target.
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && ::unlink(file.c_str()) != 0) {
      return ErrnoError("remove " + file, errno);
    }
  }
  std::string key_path = (dir / kKeyFile).string();
  std::string next_path = (dir / kNextKeyFile).string();
  std::string db_path = DatabaseFile();
  // A new data key is made only when both files are missing. A database whose key file is gone
  // fails at the read below instead of getting a key that could not open it.
  bool fresh = !fs::exists(key_path, ec) && !fs::exists(db_path, ec);
  if (fresh) {
    auto dk = NewDataKey(NowSeconds());
    if (!dk.ok()) return dk.error();
    Error err = WriteFileAtomic(key_path, WrapDataKey(*dk, cfg_.EncryptionKey), kKeyFileMode);
    if (!err.ok()) return err;
  }
  // A key just written is read back and unwrapped as well, so a bad key file shows up before the
  // database is created.
  auto sealed = ReadSmallFile(key_path);
  if (!sealed.ok()) return sealed.error();
  auto dk = UnwrapDataKey(*sealed, cfg_.EncryptionKey);
  if (!dk.ok()) return dk.error();
  // A failure here is held back, not returned, because a pending key may still open the file.
  auto db = OpenWithKey(db_path, dk->key);
  // A rotation cut short: the pending key is the right one when the rekey
  // committed, the old one otherwise.
  auto next = ReadSmallFile(next_path);
  if (next.ok()) {
    // With a pending key present there are two cases. If the old key failed, the rekey had
    // committed: the pending key must open the file and is then renamed over the old one. If the
    // old key worked, the rekey never took effect and the pending file is dropped.
    if (!db.ok()) {
      auto ndk = UnwrapDataKey(*next, cfg_.EncryptionKey);
      if (!ndk.ok()) return ndk.error();
      db = OpenWithKey(db_path, ndk->key);
      if (!db.ok()) return db.error();
      if (::rename(next_path.c_str(), key_path.c_str()) != 0) return ErrnoError("rename " + next_path, errno);
      // Carries the new key's creation time into key_created_, so its age is counted from the
      // rotation that was cut short.
      dk = ndk;
    } else {
      ::unlink(next_path.c_str());
    }
  }
  if (!db.ok()) return db.error();
  // From here the connection belongs to the store, and Close releases it even if one of the
  // statements below fails.
  db_ = *db;
  key_created_ = dk->created;
  // auto_vacuum must come before the first table exists, or it would not take effect without a
  // full VACUUM; RunGC depends on it. The negative cache size counts KiB, so the cache is 16 MiB.
  // In WAL mode, NORMAL syncs at checkpoints and not at each commit, so a power cut may lose the
  // latest commits but does not corrupt the file.
  for (const char* sql : {"PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -16384",
                          "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL, exp INTEGER) WITHOUT ROWID"}) {
    Error err = Exec(sql);
    if (!err.ok()) return err.Wrap(sql);
  }
  for (const auto& name : {kDbFile, kKeyFile}) fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write, ec);
  return {};
}

Store::~Store() { Close(); }

// The caller holds mu_ and db_ is open. There is one statement per SQL text, so the same text must
// not be in use twice at once. The cache stays small because values are bound and never written
// into the SQL; ScanRows makes four texts at most.
sqlite3_stmt* Store::Prepared(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return nullptr;
  stmts_[sql] = st;
  return st;
}

void Store::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Finalized before the connection closes: sqlite3_close_v2 would otherwise keep it alive until
  // its last statement went. A second Close, such as the destructor's, finds an empty cache and a
  // null db_.
  for (auto& [_, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// fn runs with mu_ held, so it must work through the Txn and not call Store methods that lock mu_
// themselves. Transactions of one store therefore run one after another.
Error Store::RunTxn(bool writable, const std::function<Error(Txn&)>& fn) {
  std::lock_guard lock(mu_);
  if (closed_ || db_ == nullptr) return ErrClosed();
  // IMMEDIATE takes the write lock at the start, so a writer does not have to upgrade from a read
  // lock halfway through.
  Error err = Step(writable ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!err.ok()) return err.Wrap("begin transaction");
  Txn txn(*this, writable);
  err = fn(txn);
  if (!err.ok()) {
    (void)Exec("ROLLBACK");  // the cause is err; a failed rollback leaves nothing committed
    // Returned unwrapped, so callers can still recognise ErrKeyNotFound.
    return err;
  }
  err = Step("COMMIT");
  if (!err.ok()) {
    (void)Exec("ROLLBACK");  // same as above
    return err.Wrap("commit");
  }
  return {};
}

Error Store::Update(const std::function<Error(Txn&)>& fn) { return RunTxn(true, fn); }
Error Store::View(const std::function<Error(Txn&)>& fn) { return RunTxn(false, fn); }

// Row expiry is in milliseconds, while the data key's creation time is in seconds.
static int64_t NowMillis(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

// An expired row counts as missing even before RunGC deletes it. A row whose exp equals the
// current time is already expired, which matches the exp <= now test in RunGC.
Result<Bytes> Txn::Get(std::string_view key) {
  Stmt st(s_, "SELECT v FROM kv WHERE k = ?1 AND (exp IS NULL OR exp > ?2)");
  if (!st.ok()) return DbError(s_.db_, "prepare get");
  st.Blob(1, key);
  st.Int(2, NowMillis(s_.clock_));
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) return st.Column(0);
  if (rc == SQLITE_DONE) return ErrKeyNotFound();
  return DbError(s_.db_, "get");
}

Result<bool> Txn::Exists(std::string_view key) {
  auto v = Get(key);
  if (v.ok()) return true;
  if (v.error().Is(ErrKeyNotFound())) return false;
  return v.error();
}

Error Txn::Set(std::string_view key, std::string_view value, Duration ttl) {
  if (!writable_) return Error("set in a read-only transaction");
  // Zero asks for the default and a negative ttl means no expiry, stored as NULL. At time
  // 1,000,000 ms, a ttl of 60 s gives exp 1,060,000.
  if (ttl == Duration::zero()) ttl = kDefaultTTL;
  // An update, then an insert when no row had the key: each writes one row
  // at most, so neither needs a statement journal. INSERT OR REPLACE does
  // (a replace deletes, then inserts), and SQLCipher encrypts every page
  // copied to that journal: a page's cipher and HMAC more per set.
  bool expires = ttl > Duration::zero();
  int64_t exp = expires ? NowMillis(s_.clock_) + std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count() : 0;
  auto write = [&](const char* sql) -> Error {
    Stmt st(s_, sql);
    if (!st.ok()) return DbError(s_.db_, "prepare set");
    st.Blob(1, key);
    st.Blob(2, value);
    if (expires) st.Int(3, exp);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return DbError(s_.db_, "set");
    return {};
  };
  if (Error err = write("UPDATE kv SET v = ?2, exp = ?3 WHERE k = ?1"); !err.ok()) return err;
  // The update also matches an expired row that is still in the table, so the insert below runs
  // only when the key is truly absent and cannot hit a duplicate. Both statements share the
  // caller's transaction.
  if (sqlite3_changes(s_.db_) > 0) return {};
  return write("INSERT INTO kv (k, v, exp) VALUES (?1, ?2, ?3)");
}

// Deleting a key that is not there succeeds.
Error Txn::Delete(std::string_view key) {
  if (!writable_) return Error("delete in a read-only transaction");
  Stmt st(s_, "DELETE FROM kv WHERE k = ?1");
  if (!st.ok()) return DbError(s_.db_, "prepare delete");
  st.Blob(1, key);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return DbError(s_.db_, "delete");
  return {};
}

namespace {
// Walks the live rows whose keys begin with prefix, in key order.
Error ScanRows(Store& s, sqlite3* db, int64_t now, std::string_view prefix, bool with_keys,
               const std::function<void(Stmt&)>& row) {
  std::string upper = UpperBound(prefix);
  // Prefix "ab" becomes k >= "ab" AND k < "ac", a range on the primary key. The parameters are
  // numbered explicitly so that ?3 can drop out, for a prefix with no upper bound, without
  // shifting the others.
  std::string sql = std::string("SELECT v") + (with_keys ? ", k" : "") + " FROM kv WHERE k >= ?1" +
                    (upper.empty() ? "" : " AND k < ?3") + " AND (exp IS NULL OR exp > ?2) ORDER BY k";
  Stmt st(s, sql.c_str());
  if (!st.ok()) return DbError(db, "prepare scan");
  st.Blob(1, prefix);
  st.Int(2, now);
  if (!upper.empty()) st.Blob(3, upper);
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) row(st);
  // An error partway through is returned after some rows were already passed on; Scan and ScanKeys
  // then discard what they collected.
  if (rc != SQLITE_DONE) return DbError(db, "scan");
  return {};
}
}  // namespace

Result<std::vector<std::pair<Bytes, Bytes>>> Txn::ScanKeys(std::string_view prefix) {
  std::vector<std::pair<Bytes, Bytes>> out;
  // The value is selected first and the key second, hence column 1 before column 0.
  Error err = ScanRows(s_, s_.db_, NowMillis(s_.clock_), prefix, true,
                       [&](Stmt& st) { out.emplace_back(st.Column(1), st.Column(0)); });
  if (!err.ok()) return err;
  return out;
}

Result<std::vector<Bytes>> Txn::Scan(std::string_view prefix) {
  std::vector<Bytes> out;
  Error err = ScanRows(s_, s_.db_, NowMillis(s_.clock_), prefix, false, [&](Stmt& st) { out.push_back(st.Column(0)); });
  if (!err.ok()) return err;
  return out;
}

Result<bool> Store::Exists(std::string_view key) {
  bool found = false;
  Error err = View([&](Txn& t) {
    auto r = t.Exists(key);
    if (!r.ok()) return r.error();
    found = *r;
    return Error();
  });
  if (!err.ok()) return err;
  return found;
}

Result<Bytes> Store::GetItemCopy(std::string_view key) {
  Bytes out;
  Error err = View([&](Txn& t) {
    auto r = t.Get(key);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return Error();
  });
  if (!err.ok()) return err;
  return out;
}

Error Store::SetItem(std::string_view key, std::string_view value, Duration ttl) {
  return Update([&](Txn& t) { return t.Set(key, value, ttl); });
}

Error Store::DeleteItem(std::string_view key) {
  return Update([&](Txn& t) { return t.Delete(key); });
}

Result<std::vector<Bytes>> Store::QueryAll(std::string_view prefix) {
  std::vector<Bytes> out;
  Error err = View([&](Txn& t) {
    auto r = t.Scan(prefix);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return Error();
  });
  if (!err.ok()) return err;
  return out;
}

Error Store::RunGC() {
  Error err = Update([&](Txn& t) {
    Stmt st(*this, "DELETE FROM kv WHERE exp IS NOT NULL AND exp <= ?1");
    if (!st.ok()) return DbError(db_, "prepare gc");
    st.Int(1, NowMillis(t.s_.clock_));
    if (sqlite3_step(st.get()) != SQLITE_DONE) return DbError(db_, "gc delete");
    return Error();
  });
  if (!err.ok()) return err;
  // The vacuum and checkpoint come after Update has committed, since a checkpoint cannot run
  // inside a write transaction. mu_ was free for a moment, so the store may have been closed and
  // is checked again.
  std::lock_guard lock(mu_);
  if (closed_ || db_ == nullptr) return ErrClosed();
  // Without a page count, this gives all free pages back to the file system.
  err = Exec("PRAGMA incremental_vacuum");
  if (!err.ok()) return err.Wrap("incremental vacuum");
  // Copies the WAL into the database file and cuts the WAL to zero length.
  err = Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!err.ok()) return err.Wrap("checkpoint");
  return {};
}

Error Store::RotateIfDue(bool force) {
  std::lock_guard lock(mu_);
  if (closed_ || db_ == nullptr) return ErrClosed();
  // With a key created at 1,000 and a rotation of 600 s, 1,599 is too early and 1,600 rotates. A
  // clock set back gives a negative age, which is not due.
  auto age = std::chrono::seconds(NowSeconds() - key_created_);
  if (!force && age < cfg_.EncryptionKeyRotationDuration) return {};
  auto dk = NewDataKey(NowSeconds());
  if (!dk.ok()) return dk.error();
  fs::path dir(cfg_.DBPath);
  std::string next_path = (dir / kNextKeyFile).string();
  // Order for crash safety: the pending key is on disk before the rekey
  // commits; Open settles which of the two keys the file uses.
  Error err = WriteFileAtomic(next_path, WrapDataKey(*dk, cfg_.EncryptionKey), kKeyFileMode);
  if (!err.ok()) return err.Wrap("write pending data key");
  std::string lit = HexKeyLiteral(dk->key);
  // Rewrites every page under the new key while mu_ is held, so other calls on the store wait
  // until it ends. On failure the old key stays in force and the pending file is removed.
  if (sqlite3_rekey(db_, lit.data(), static_cast<int>(lit.size())) != SQLITE_OK) {
    Error e = DbError(db_, "rekey");
    ::unlink(next_path.c_str());
    return e;
  }
  (void)Exec("PRAGMA wal_checkpoint(TRUNCATE)");  // only shortens the WAL; the rekey has committed
  if (::rename(next_path.c_str(), (dir / kKeyFile).c_str()) != 0) return ErrnoError("rename " + next_path, errno);
  key_created_ = dk->created;
  return {};
}

Result<std::string> LoadOrCreateMasterKey(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
    // 077 covers every group and other bit, so 0640 is refused. Unlike the folder check, this does
    // not narrow the mode but fails.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) return Error(path + ": must be owned by us with mode 0600");
    auto key = ReadSmallFile(path);
    if (!key.ok()) return key.error();
    if (key->size() != kMasterKeySize) return Error(path + ": master key must be 16 bytes");
    return *key;
  }
  // errno is still the one lstat set. Only a missing file may lead to a new key; after another
  // error, writing one could replace a key that existing data needs.
  if (errno != ENOENT) return ErrnoError("stat " + path, errno);
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Error("create " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  if (Error err = CheckPrivateFolder(dir.string()); !err.ok()) return err;
  std::string key(kMasterKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Error("random master key");
  }
  // The key is handed out only once it has been written, so no data key gets sealed under a master
  // key that was not stored.
  Error err = WriteFileAtomic(path, key, kKeyFileMode);
  if (!err.ok()) return err;
  return key;
}

}  // namespace qv::agent::storage
