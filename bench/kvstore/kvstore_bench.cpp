// Operations per second of the agent's encrypted store (set, get, prefix
// query of 1,000 keys, one operation per transaction) beside the same engine
// with the same schema, statements and settings (WAL, synchronous NORMAL,
// 16 MiB page cache) and no encryption, in one run, with encrypted/plain.
// The store holds its file in exclusive locking mode; the "plain" rows keep
// SQLite's default locking, the "/exclusive" rows a second plain peer in
// exclusive mode like the store (no file locks per transaction, so that
// ratio is the cost of the encryption alone).
//
//   kvstore_bench [folder]     (default: a fresh folder under /tmp)
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "qv/agent/storage/store.h"

namespace fs = std::filesystem;
using namespace qv::agent::storage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kKeys = 20000;
constexpr int kPrefixKeys = 1000;
const std::string kValue(200, 'v');

std::string Key(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "av_event_v2_%08d", i);
  return buf;
}

// Runs op n times; operations per second.
double Rate(int n, const std::function<void(int)>& op) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) op(i);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return n / secs;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The peer: plain statements on an unencrypted database.
class Plain {
 public:
  Plain(const std::string& file, bool exclusive) {
    sqlite3_open(file.c_str(), &db_);
    if (exclusive) sqlite3_exec(db_, "PRAGMA locking_mode = EXCLUSIVE;", nullptr, nullptr, nullptr);
    sqlite3_exec(db_,
                 "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384;"
                 "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL, exp INTEGER) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
  }
  ~Plain() {
    for (auto& [_, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  // The store's own statements: an update, then an insert when no row had
  // the key, one set per transaction.
  void Set(const std::string& k, const std::string& v) {
    Once("BEGIN IMMEDIATE");
    Bind("UPDATE kv SET v = ?2, exp = ?3 WHERE k = ?1", k, v);
    if (sqlite3_changes(db_) == 0) Bind("INSERT INTO kv (k, v, exp) VALUES (?1, ?2, ?3)", k, v);
    Once("COMMIT");
  }
  void Get(const std::string& k) { Read("SELECT v FROM kv WHERE k = ?1 AND (exp IS NULL OR exp > ?3)", k); }
  size_t Scan(const std::string& lo, const std::string& hi) {
    sqlite3_stmt* st = Prepared("SELECT v FROM kv WHERE k >= ?1 AND k < ?2 AND (exp IS NULL OR exp > ?3) ORDER BY k");
    sqlite3_bind_blob(st, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, NowMs());
    size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string v(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
      n += v.empty() ? 0 : 1;
    }
    sqlite3_reset(st);
    return n;
  }

 private:
  void Read(const char* sql, const std::string& k) {
    Once("BEGIN");
    sqlite3_stmt* st = Prepared(sql);
    sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, NowMs());
    while (sqlite3_step(st) == SQLITE_ROW) {
      const void* p = sqlite3_column_blob(st, 0);
      (void)p;
    }
    sqlite3_reset(st);
    Once("COMMIT");
  }
  // Steps one write of k and v, expiring in 90 days like the store's default.
  void Bind(const char* sql, const std::string& k, const std::string& v) {
    sqlite3_stmt* st = Prepared(sql);
    sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, NowMs() + 7776000000LL);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_stmt* Prepared(const std::string& sql) {
    auto& st = stmts_[sql];
    if (st == nullptr) sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    return st;
  }
  void Once(const char* sql) {
    sqlite3_stmt* st = Prepared(sql);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

void Row(const char* what, double store, double plain) {
  printf("%-22s %14.0f %14.0f %8.2f\n", what, store, plain, store / plain);
}

struct Rates {
  double set, get, scan;
};

// "av_event_v2_000" and two digits cover 1,000 keys.
std::string Prefix(int i) { return "av_event_v2_000" + std::to_string(i % 20 + 100).substr(1); }

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("kvstore-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "plain");
  auto opened = Store::Open(Cfg{(dir / "store").string(), "0123456789abcdef"});
  if (!opened.ok()) {
    fprintf(stderr, "%s\n", opened.error().Text().c_str());
    return 1;
  }
  auto& store = *opened;
  Plain plain((dir / "plain" / "kv.db").string(), false);
  Plain exclusive((dir / "plain" / "kv-exclusive.db").string(), true);

  // Each step for the store and both peers in turn.
  Rates s{}, p{}, x{};
  s.set = Rate(kKeys, [&](int i) { (void)store->SetItem(Key(i), kValue, 0ns).ok(); });
  p.set = Rate(kKeys, [&](int i) { plain.Set(Key(i), kValue); });
  x.set = Rate(kKeys, [&](int i) { exclusive.Set(Key(i), kValue); });
  s.get = Rate(kKeys, [&](int i) { (void)store->GetItemCopy(Key((i * 7919) % kKeys)).ok(); });
  p.get = Rate(kKeys, [&](int i) { plain.Get(Key((i * 7919) % kKeys)); });
  x.get = Rate(kKeys, [&](int i) { exclusive.Get(Key((i * 7919) % kKeys)); });
  s.scan = Rate(200, [&](int i) {
    auto r = store->QueryAll(Prefix(i));
    if (!r.ok() || r->size() != kPrefixKeys) fprintf(stderr, "prefix query gave %zu\n", r.ok() ? r->size() : 0);
  });
  for (auto [peer, rates] : {std::pair{&plain, &p}, std::pair{&exclusive, &x}}) {
    rates->scan = Rate(200, [&](int i) {
      std::string lo = Prefix(i), hi = lo;
      hi.back()++;
      if (peer->Scan(lo, hi) != kPrefixKeys) fprintf(stderr, "plain prefix query short\n");
    });
  }

  printf("%-22s %14s %14s %8s\n", "operation/s", "encrypted", "plain SQLite", "enc/plain");
  Row("set", s.set, p.set);
  Row("get", s.get, p.get);
  Row("prefix query (1,000)", s.scan, p.scan);
  Row("set/exclusive", s.set, x.set);
  Row("get/exclusive", s.get, x.get);
  Row("prefix/exclusive", s.scan, x.scan);
  store->Close();
  fs::remove_all(dir);
  return 0;
}
