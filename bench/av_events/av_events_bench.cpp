// Every regular file under a folder, reported as a threat, turned into a
// stored antivirus event (MD5, media type, event built and saved in the
// agent's store) by N workers as the parser job does; then the same encoded
// records inserted into a plain SQLite table in one transaction. Prints
//   events <n> <seconds> <per second>
//   sqlite <n> <seconds> <per second>
//   av_events_bench --corpus DIR --work DIR [--threads N]
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qv/agent/av/event/event.h"
#include "qv/agentproto/agentproto.h"

namespace fs = std::filesystem;
namespace ev = qv::agent::av::event;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--threads", std::to_string(std::thread::hardware_concurrency())}};
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (!opt.count("--corpus") || !opt.count("--work")) {
    std::fprintf(stderr, "usage: av_events_bench --corpus DIR --work DIR [--threads N]\n");
    return 2;
  }
  auto store = qv::agent::storage::Store::Open({opt["--work"] + "/kv", "0123456789abcdef", 0ns, 0ns});
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }
  auto cfg = std::make_shared<ev::cfg2::AVCfg>();
  cfg->set_cfg_version("bench");
  auto* o = cfg->add_threat_opts();
  o->set_threat_type(ev::cfg2::THREAT_TYPE_MALWARE);
  o->set_threat_level(ev::cfg2::THREAT_LEVEL_HIGH);
  o->set_remediation_action(ev::cfg2::REMIND_ONLY);
  const ev::EventParser parser(cfg, {*store, nullptr});

  std::vector<std::shared_ptr<ev::ResultWithTaskInfo>> threats;
  for (const auto& e : fs::recursive_directory_iterator(opt["--corpus"])) {
    if (!e.is_regular_file()) continue;
    auto r = std::make_shared<ev::shieldpb::AntiVirusScanResult>();
    r->set_success(true);
    r->set_file_name(e.path().string());
    auto* m = r->add_malware_infos();
    m->set_malware_name("Win.Test.EICAR_NDB-1.UNOFFICIAL");
    m->set_malware_type("Malware");
    auto t = std::make_shared<ev::ResultWithTaskInfo>();
    t->ObjectType = ev::kScanFiles;
    t->Result = r;
    threats.push_back(t);
  }
  std::atomic<size_t> next{0};
  std::atomic<int> errors{0};
  const int threads = std::max(1, std::stoi(opt["--threads"]));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < threats.size();) {
        auto e = parser.Parse(*threats[i]);
        if (!e.ok() || !parser.Save(*e).ok()) ++errors;
      }
    });
  }
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("events %zu %.3f %.0f\n", threats.size() - errors.load(), secs, (threats.size() - errors.load()) / secs);

  // The same records, as the store holds them, into a plain table.
  auto all = parser.QueryAll();
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& e : *all) rows.emplace_back(ev::EventKey(e.event_id()), *qv::agentproto::Encode(e));
  sqlite3* db = nullptr;
  std::string plain = opt["--work"] + "/plain.db";
  if (sqlite3_open(plain.c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB, expires INTEGER) WITHOUT ROWID", nullptr, nullptr,
               nullptr);
  t0 = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES (?, ?, 0)", -1, &st, nullptr);
  for (const auto& [k, v] : rows) {
    sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_close(db);
  std::printf("sqlite %zu %.3f %.0f\n", rows.size(), secs, rows.size() / secs);
  return errors.load() == 0 ? 0 : 1;
}
