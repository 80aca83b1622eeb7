// Subversion working copies: the REPOSITORY row of `.svn/wc.db` and the
// console user's credential cache.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>
#include <sqlcipher/sqlite3.h>

#include "files.h"
#include "qv/agent/edlp/repository/repository.h"
#include "qv/agent/log/logger.h"

namespace qv::agent::edlp::repository {
namespace {

constexpr int kProgressEvery = 1000;  // virtual-machine steps between progress checks

struct Budget {
  uint64_t left_checks = 0;
};

int OnProgress(void* arg) {
  auto* b = static_cast<Budget*>(arg);
  if (b->left_checks == 0) return 1;  // interrupts the statement
  --b->left_checks;
  return 0;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string Text(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

Error DbError(sqlite3* db, const std::string& what) {
  return Error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// One query's statement, finalized when it goes.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

// REPOSITORY must be one plain table: a view or a virtual table of that name
// would run code of the file's choosing when it is read. This SQLite has no
// trusted_schema switch, so the schema is checked by hand.
Error CheckRepositoryTable(sqlite3* db) {
  Stmt q;
  const char* sql = "SELECT type, sql FROM sqlite_master WHERE name = 'REPOSITORY' COLLATE NOCASE";
  if (sqlite3_prepare_v2(db, sql, -1, &q.st, nullptr) != SQLITE_OK) return DbError(db, "read schema");
  int rows = 0;
  for (;;) {
    int rc = sqlite3_step(q.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return DbError(db, "read schema");
    ++rows;
    std::string type = Text(q.st, 0);
    std::string create = Text(q.st, 1);
    size_t at = create.find_first_not_of(" \t\r\n");
    std::string_view head = at == std::string::npos ? std::string_view() : std::string_view(create).substr(at);
    if (type != "table" || !StartsWithNoCase(head, "CREATE TABLE")) {
      return Error("REPOSITORY is a " + type + ", not a plain table");
    }
  }
  if (rows != 1) return Error("no single REPOSITORY table");
  return Error();
}

}  // namespace

Result<Reader::WcRoot> Reader::ReadWcRoot(const std::string& wc_db) const {
  const auto& log = log::DlpLogger();
  auto copy = BackupDBFile(TempDir(), wc_db, options_.MaxWcDbBytes);
  if (!copy.ok()) return copy.error();

  sqlite3* db = nullptr;
  // No key: SQLCipher reads a plain SQLite file as SQLite does.
  int rc = sqlite3_open_v2(copy->path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = DbError(db, "open " + copy->path);
    sqlite3_close(db);
    log.Error("failed to open tmp db file as sqlite3 database");
    return err;
  }
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, options_.MaxSqlValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, options_.MaxSqlValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  Budget budget{options_.MaxQuerySteps / kProgressEvery};
  sqlite3_progress_handler(db, kProgressEvery, OnProgress, &budget);

  WcRoot out;
  Error err = CheckRepositoryTable(db);
  if (err.ok()) {
    Stmt q;
    if (sqlite3_prepare_v2(db, "SELECT ROOT, UUID FROM REPOSITORY", -1, &q.st, nullptr) != SQLITE_OK) {
      err = DbError(db, "query REPOSITORY");
    } else {
      rc = sqlite3_step(q.st);
      if (rc == SQLITE_ROW) {
        out.Root = Text(q.st, 0);
        out.Uuid = Text(q.st, 1);
      } else if (rc != SQLITE_DONE) {
        err = DbError(db, "query REPOSITORY");
      }
    }
  }
  if (!err.ok()) log.Error("failed to query remote url");
  sqlite3_close(db);
  if (!err.ok()) return err;
  return out;
}

Error Reader::ParseSvnConfig(const std::string& dir, Repository& repo) const {
  const auto& log = log::DlpLogger();
  log.Debug("svn file: " + dir);
  auto wc_db = CheckProjectPath(dir, kRepoTypeSvn);
  if (!wc_db.ok()) {
    log.Warn("parse repo conf failed, path: " + dir + ", err: " + wc_db.error().Text());
    return wc_db.error();
  }
  // The parent of the `.svn` directory (wc_db is "<root>/.svn/wc.db").
  std::string root = wc_db->substr(0, wc_db->size() - std::string_view("/.svn/wc.db").size());
  repo.LocalPath = root.empty() ? "/" : root;

  auto row = ReadWcRoot(*wc_db);
  if (!row.ok()) return row.error();
  if (row->Root.empty() || row->Uuid.empty()) return Error("got empty remote url or uuid");
  auto parts = ParseSvnRemotePath(row->Root);
  if (!parts.ok()) {
    log.Warn("parse repo conf failed when parse repo remote url, path: " + repo.LocalPath +
             ", url: " + RedactRemote(row->Root) + ", err: " + parts.error().Text());
    return parts.error();
  }
  repo.RepoPath = parts->RepoPath;
  repo.RepoServerAddress = parts->ServerAddress;
  repo.ProjectName = parts->ProjectName;
  repo.UserName = ParseSvnUserInfo(repo.RepoServerAddress, row->Uuid).value_or("");
  repo.RepoType = kRepoTypeSvn;
  return Error();
}

Result<std::string> Reader::ParseSvnUserInfo(std::string_view server, std::string_view uuid) const {
  std::string home = options_.HomeDir ? options_.HomeDir() : std::string();
  std::string root = home + "/.subversion/auth/svn.simple";
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    log::DlpLogger().Error("svn user config path not exists");
    return PathError("stat", root, errno);
  }
  std::string user;
  size_t budget = options_.MaxAuthEntries;
  // Depth first, names in byte order within a folder; folder links are not
  // followed and file links are refused by the reader.
  std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (names.size() >= budget) break;
      names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (budget == 0) return;
      --budget;
      std::string path = dir + "/" + name;
      struct stat est {};
      if (::lstat(path.c_str(), &est) != 0) continue;
      if (S_ISDIR(est.st_mode)) {
        if (depth < options_.MaxAuthDepth) walk(path, depth + 1);
        continue;
      }
      auto entry = ParseUserAuthFile(path);
      if (!entry.ok()) continue;
      if (entry->Realm.find(server) != std::string::npos || entry->Realm.find(uuid) != std::string::npos) {
        user = entry->UserName;
      }
    }
  };
  // The walk starts from the entry itself: a link in place of the folder is
  // not followed, as links to folders below it are not.
  struct stat lst {};
  if (::lstat(root.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) walk(root, 0);
  return user;
}

Result<AuthEntry> Reader::ParseUserAuthFile(const std::string& file) const {
  auto text = ReadPrivateFile(file, options_.MaxAuthFileBytes);
  if (!text.ok()) {
    log::DlpLogger().Error("failed to open user auth file: " + file + ", err: " + text.error().Text());
    return text.error();
  }
  return ParseAuthText(*text);
}

}  // namespace qv::agent::edlp::repository
