/*
 * Runs the encrypted key-value store against real files in a fresh temporary folder per test,
 * checking expiry, prefix queries, transactions, key rotation, garbage collection and refusal of
 * damaged or unsafe data. The fixture opens stores on one shared manual clock, so days pass by a
 * call to Advance and a reopened store goes on from the same time. Tests that care about the disk
 * format look beneath the store: they read its raw files, unwrap the data key from kv.key, or let
 * the sqlcipher command line tool open kv.db. Those tests close the store, or let it go out of
 * scope, before they hand its database to the tool or rewrite it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <fstream>
#include <thread>

#include "qv/agent/storage/keyring.h"
#include "qv/agent/storage/kv.h"
#include "qv/file.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace qv::agent::storage;
using namespace std::chrono_literals;

namespace {

// Sixteen bytes long on purpose: InitErrors cuts it to fifteen and expects a refusal.
const std::string kKey = "0123456789abcdef";

// Runs the stock sqlcipher tool on db with the raw data key, then sql;
// its output, or "failed" when it exits non-zero.
std::string StockTool(const std::string& db, const std::string& data_key, const std::string& sql) {
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // High half first, so byte 0xaf gives kHex[10] and kHex[15], "af". The loop variable is unsigned
  // because a negative char would index before the table.
  for (unsigned char c : data_key) hex += {kHex[c >> 4], kHex[c & 15]};
  // The shell parses this line. The SQL sits inside double quotes, so sql may hold single quotes
  // but no double quotes, dollar signs or backticks. The x'...' form hands SQLCipher the key bytes
  // as they are instead of a passphrase to derive a key from.
  std::string cmd = "sqlcipher '" + db + "' \"PRAGMA key = \\\"x'" + hex + "'\\\"; PRAGMA cipher_page_size = 4096; " + sql +
                    "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "failed";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose gives the exit status of the command. On failure the tool's own message, captured
  // through 2>&1, follows the word so that a failed assertion shows it.
  return pclose(p) == 0 ? out : "failed: " + out;
}

class AgentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into the template itself, which is why a mutable string is
    // needed.
    std::string tmpl = qv::testkit::TempTemplate("qv-kv");
    dir_ = fs::path(mkdtemp(tmpl.data()));
    // Only dir_ exists at this point. Neither "data" nor "kv" is made here, so opening a store has
    // to create both levels.
    path_ = (dir_ / "data" / "kv").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A failed open is recorded as a test failure and gives null, without ending the test. Callers
  // that go on after a possible failure must check the pointer first.
  std::shared_ptr<Store> Open(const std::string& key = kKey) {
    auto s = Store::Open(Cfg{path_, key, 0ns, 0ns}, clock_);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : nullptr;
  }
  std::string FilesBytes() {
    std::string all;
    for (const auto& de : fs::directory_iterator(path_)) {
      std::ifstream in(de.path(), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  // Reads the key file anew on each call, so after a rotation it yields the new data key. A
  // failure is recorded and gives an empty string.
  std::string DataKeyOf() {
    auto sealed = ReadSmallFile((fs::path(path_) / "kv.key").string());
    EXPECT_TRUE(sealed.ok());
    auto dk = UnwrapDataKey(sealed.ok() ? *sealed : "", kKey);
    EXPECT_TRUE(dk.ok());
    return dk.ok() ? dk->key : "";
  }
  std::string DbFile() const { return (fs::path(path_) / "kv.db").string(); }
  fs::path dir_;
  std::string path_;
  // A fixed starting instant; it moves only when a test calls Advance, which keeps expiry results
  // repeatable.
  qv::ManualClock clock_{std::chrono::system_clock::from_time_t(1700000000)};
};

}  // namespace

TEST_F(AgentStoreTest, InitErrors) {
  auto r = Store::Open(Cfg{"", kKey});
  ASSERT_FALSE(r.ok());
  // The cause comes first and the wrapping errors follow it, while Is still finds ErrInit inside
  // the chain.
  EXPECT_EQ(r.error().Text(), "DBPath cannot be empty: invalid kv storage configuration: cannot create kv db instance");
  EXPECT_TRUE(r.error().Is(ErrInit()));
  r = Store::Open(Cfg{path_, kKey.substr(0, 15)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("invalid encryption key", 0), 0u);
  // A store sealed under kKey has to exist before the next check, which opens it with a key of
  // valid length but other content.
  auto s = Open();
  ASSERT_TRUE(s->SetItem("k", "v", -1ns).ok());
  s->Close();
  r = Store::Open(Cfg{path_, "fedcba9876543210"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrInit()));
  // Masking with perms::all compares the whole mode: the folder the store made must be exactly
  // 0700.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AgentStoreTest, TimeToLive) {
  auto s = Open();
  // The three kinds of lifetime: 0ns takes the store's default, a negative one never expires, and
  // a positive one counts from now.
  ASSERT_TRUE(s->SetItem("default", "d", 0ns).ok());
  ASSERT_TRUE(s->SetItem("forever", "f", -1ns).ok());
  ASSERT_TRUE(s->SetItem("minute", "m", 60s).ok());
  EXPECT_EQ(*s->GetItemCopy("default"), "d");
  // Exactly the lifetime, not a moment more: an entry is already gone at the instant its time is
  // up.
  clock_.Advance(60s);
  auto ex = s->Exists("minute");
  ASSERT_TRUE(ex.ok());
  EXPECT_FALSE(*ex);
  EXPECT_TRUE(s->GetItemCopy("minute").error().Is(ErrKeyNotFound()));
  // Brackets the default lifetime without fixing it: the entry was readable at once and must be
  // gone after 90 days and 60 seconds.
  clock_.Advance(std::chrono::hours(24 * 90));
  EXPECT_TRUE(s->GetItemCopy("default").error().Is(ErrKeyNotFound()));
  EXPECT_EQ(*s->GetItemCopy("forever"), "f");
  // Rewriting replaces value and expiry.
  ASSERT_TRUE(s->SetItem("forever", "g", 10s).ok());
  clock_.Advance(11s);
  EXPECT_FALSE(*s->Exists("forever"));
  // Deleting a key that does not exist counts as success.
  EXPECT_TRUE(s->DeleteItem("never-there").ok());
}

// A set over an existing key rewrites its value and its expiry, whether the
// key expired, had no expiry or is new, alone or inside a transaction.
TEST_F(AgentStoreTest, SetsOverExistingKeysReplaceValueAndExpiry) {
  auto s = Open();
  struct Case {
    const char* what;
    // Lifetimes of the first and the second set, with the same meaning of 0ns and -1ns as in
    // SetItem.
    Duration first, second;
    bool in_txn;
    bool live_after_a_year;
  } cases[] = {
      {"expiring to never", 10s, -1ns, false, true},
      {"never to expiring", -1ns, 10s, false, false},
      {"expired to never", 1s, -1ns, false, true},
      {"default to never in a transaction", 0ns, -1ns, true, true},
      {"never to expiring in a transaction", -1ns, 10s, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "k" + std::to_string(n++);
    ASSERT_TRUE(s->SetItem(key, "old", c.first).ok());
    // Two seconds expire only the 1s case, so its second set lands on an expired entry; the 10s
    // entries are still live when they are overwritten.
    clock_.Advance(2s);
    if (c.in_txn) {
      ASSERT_TRUE(s->Update([&](Txn& t) {
                     // Two sets of one key in a single transaction: the later one must win for
                     // both the value and the expiry.
                     if (qv::Error e = t.Set(key, "mid", c.first); !e.ok()) return e;
                     return t.Set(key, "new", c.second);
                   }).ok());
    } else {
      ASSERT_TRUE(s->SetItem(key, "new", c.second).ok());
    }
    EXPECT_EQ(*s->GetItemCopy(key), "new");
    // QueryAll takes a prefix, but none of k0 to k4 is a prefix of another, so a count of one
    // shows that the set replaced the entry instead of adding a second.
    EXPECT_EQ(s->QueryAll(key)->size(), 1u);
    clock_.Advance(std::chrono::hours(24 * 365));
    EXPECT_EQ(*s->Exists(key), c.live_after_a_year);
  }
}

TEST_F(AgentStoreTest, PrefixQueriesAreByteRanges) {
  auto s = Open();
  // The keys hold what pattern matching would trip over: % and _ are wildcards in SQL LIKE, and
  // 0xff is the highest byte, so a range end cannot be made by adding one to it. For the prefix of
  // two 0xff bytes no higher end of the same length exists at all.
  const std::vector<std::string> keys = {"a",       "a%",     "a_",      "ab",    std::string("a\xff"),
                                         std::string("a\xff\xff"), "b", "aX",  std::string("\xff\xff"),
                                         std::string("\xff\xff\x01"), "av_event_v2_2", "av_event_v2_10"};
  for (const auto& k : keys) ASSERT_TRUE(s->SetItem(k, "v:" + k, -1ns).ok());
  struct Case {
    std::string prefix;
    // In byte order: after "a" come % (0x25), X (0x58), _ (0x5f), b (0x62), v (0x76) and 0xff. For
    // the same reason v2_10 sorts before v2_2.
    std::vector<std::string> want;
  } cases[] = {
      {"a", {"a", "a%", "aX", "a_", "ab", "av_event_v2_10", "av_event_v2_2", "a\xff", "a\xff\xff"}},
      {"a%", {"a%"}},
      {"a_", {"a_"}},
      {"a\xff", {"a\xff", "a\xff\xff"}},
      {"\xff\xff", {"\xff\xff", "\xff\xff\x01"}},
      {"av_event_v2_", {"av_event_v2_10", "av_event_v2_2"}},
      {"c", {}},
  };
  for (const auto& c : cases) {
    auto got = s->QueryAll(c.prefix);
    ASSERT_TRUE(got.ok());
    std::vector<std::string> want;
    // QueryAll returns values only, so each value carries its key and the comparison checks both
    // selection and order.
    for (const auto& k : c.want) want.push_back("v:" + k);
    EXPECT_EQ(*got, want) << "prefix " << c.prefix;
  }
  EXPECT_EQ(s->QueryAll("")->size(), keys.size());
}

TEST_F(AgentStoreTest, TransactionsCommitOrRollBack) {
  auto s = Open();
  ASSERT_TRUE(s->Update([](Txn& t) {
                 (void)t.Set("x", "1", -1ns).ok();
                 return t.Set("y", "2", -1ns);
               }).ok());
  // The delete succeeds inside the transaction, but the error returned afterwards undoes it, and
  // Update hands that same error back.
  qv::Error err = s->Update([](Txn& t) {
    if (!t.Delete("x").ok()) return qv::Error("delete");
    return qv::Error("stop");
  });
  EXPECT_EQ(err.Text(), "stop");
  EXPECT_TRUE(*s->Exists("x"));
  // View is read-only: the Set inside it fails, and returning its error makes View fail.
  EXPECT_FALSE(s->View([](Txn& t) { return t.Set("z", "3", -1ns); }).ok());
  s->Close();
  // The object outlives Close, and calls on it must then report ErrClosed.
  EXPECT_TRUE(s->GetItemCopy("x").error().Is(ErrClosed()));
  EXPECT_TRUE(s->QueryAll("").error().Is(ErrClosed()));
  EXPECT_TRUE(s->SetItem("x", "1", 0ns).Is(ErrClosed()));
}

TEST_F(AgentStoreTest, NothingInTheClearAndForeignToolsCannotRead) {
  const std::string marker = "PLAINTEXT-MARKER-7f3a";
  auto s = Open();
  // The marker is in keys as well as values, since both must be unreadable on disk.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s->SetItem(marker + "-key-" + std::to_string(i), marker + "-value", -1ns).ok());
  std::string all = FilesBytes();  // with the WAL still present
  EXPECT_EQ(all.find(marker), std::string::npos);
  EXPECT_EQ(all.find(kKey), std::string::npos);
  s->Close();
  all = FilesBytes();
  EXPECT_EQ(all.find(marker), std::string::npos);
  // An unencrypted SQLite database starts with this text, so its absence shows that the header is
  // encrypted too.
  EXPECT_EQ(all.find("SQLite format"), std::string::npos);
  std::string db = (fs::path(path_) / "kv.db").string();
  std::string cmd = "sqlcipher '" + db + "' 'SELECT count(*) FROM kv;' >/dev/null 2>&1";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  // Sixty-four hex digits make a well-formed 32-byte key that is simply the wrong one, whereas the
  // command before gave no key.
  cmd = "sqlcipher '" + db + "' \"PRAGMA key = \\\"x'" + std::string(64, 'a') + "'\\\"; SELECT count(*) FROM kv;\" >/dev/null 2>&1";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

TEST_F(AgentStoreTest, RotationKeepsDataReadable) {
  auto s = Open();
  ASSERT_TRUE(s->SetItem("k", "v", -1ns).ok());
  std::string key_file = (fs::path(path_) / "kv.key").string();
  std::ifstream in1(key_file, std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(in1)), {});
  ASSERT_TRUE(s->RotateIfDue().ok());  // not due yet: no change
  // Thirty-one days make the rotation due, so the same call that changed nothing before now
  // replaces the key.
  clock_.Advance(std::chrono::hours(24 * 31));
  ASSERT_TRUE(s->RotateIfDue().ok());
  std::ifstream in2(key_file, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in2)), {});
  EXPECT_NE(before, after);
  // Checked twice: the store that rotated must go on reading with the new key, and a fresh open
  // must find that key in kv.key.
  EXPECT_EQ(*s->GetItemCopy("k"), "v");
  s->Close();
  EXPECT_EQ(*Open()->GetItemCopy("k"), "v");
}

TEST_F(AgentStoreTest, RotationSurvivesKillMidRekey) {
  {
    // The inner scope drops the store before the first fork, because an SQLite connection must not
    // be carried into a child process. The store opened at the end of each round goes out of scope
    // for the same reason.
    auto s = Open();
    ASSERT_TRUE(s->Update([](Txn& t) {
                   for (int i = 0; i < 3000; ++i) {
                     qv::Error e = t.Set("k" + std::to_string(i), std::string(300, 'v'), -1ns);
                     if (!e.ok()) return e;
                   }
                   return qv::Error();
                 }).ok());
  }
  for (int round = 0; round < 4; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(Cfg{path_, kKey});
      // _exit leaves at once, so the child never runs the fixture's TearDown, which would delete
      // the folder the parent still needs. The codes 3 and 4 tell a failed open from a failed
      // rotation.
      if (!s.ok()) _exit(3);
      for (;;) {
        // Passing true rotates without waiting for the due time, so the child spends its life
        // rewriting pages and the kill is likely to land inside a rekey.
        if (!(*s)->RotateIfDue(true).ok()) _exit(4);
      }
    }
    // Waits of 150, 187, 224 and 261 ms make the kills fall at different points of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * round));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal shows that the child was still working when killed and had not given up with
    // an exit code of its own.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited " << WEXITSTATUS(status);
    auto s = Open();
    ASSERT_NE(s, nullptr);
    auto all = s->QueryAll("k");
    ASSERT_TRUE(all.ok()) << all.error().Text();
    EXPECT_EQ(all->size(), 3000u);
  }
}

TEST_F(AgentStoreTest, GCShrinksFileAfterMassExpiry) {
  auto s = Open();
  ASSERT_TRUE(s->Update([](Txn& t) {
                 for (int i = 0; i < 4000; ++i) {
                   qv::Error e = t.Set("e" + std::to_string(i), std::string(1000, 'x'), 60s);
                   if (!e.ok()) return e;
                 }
                 return t.Set("keep", "v", -1ns);
               }).ok());
  // A collection with nothing expired yet, so that both file sizes are measured right after a
  // RunGC.
  ASSERT_TRUE(s->RunGC().ok());
  auto full = fs::file_size(s->DatabaseFile());
  clock_.Advance(61s);
  ASSERT_TRUE(s->RunGC().ok());
  auto shrunk = fs::file_size(s->DatabaseFile());
  // The file must fall below a quarter of its size: 4000 values of 1000 bytes are gone and one
  // small entry stays.
  EXPECT_LT(shrunk * 4, full) << full << " -> " << shrunk;
  EXPECT_EQ(*s->GetItemCopy("keep"), "v");
}

TEST_F(AgentStoreTest, SixteenThreadsMixedOperations) {
  auto s = Open();
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string k = "t" + std::to_string(t) + "_" + std::to_string(i);
        // Failures are only counted inside the threads and asserted once after the joins.
        if (!s->SetItem(k, k, 0ns).ok()) failures++;
        auto v = s->GetItemCopy(k);
        if (!v.ok() || *v != k) failures++;
        // The closing underscore keeps thread 1's prefix "t1_" from matching the keys of threads
        // 10 to 15.
        if (i % 10 == 0 && !s->QueryAll("t" + std::to_string(t) + "_").ok()) failures++;
        if (i % 3 == 0 && !s->DeleteItem(k).ok()) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // For i from 0 to 99, i % 3 is zero 34 times, so each thread leaves 66 of its 100 keys.
  EXPECT_EQ(s->QueryAll("t")->size(), 16u * 66);
}

TEST_F(AgentStoreTest, PackageLevelAndMasterKeyFile) {
  std::string mk_path = (dir_ / "etc" / "kv.master").string();
  auto mk = LoadOrCreateMasterKey(mk_path);
  ASSERT_TRUE(mk.ok()) << mk.error().Text();
  EXPECT_EQ(mk->size(), 16u);
  struct stat st {};
  ASSERT_EQ(stat(mk_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call must read back the same key; a new one would make existing stores unreadable.
  EXPECT_EQ(*LoadOrCreateMasterKey(mk_path), *mk);
  chmod(mk_path.c_str(), 0644);
  EXPECT_FALSE(LoadOrCreateMasterKey(mk_path).ok());
  // The mode is put right again so that the next refusal can come only from the symbolic link.
  chmod(mk_path.c_str(), 0600);
  fs::create_symlink(mk_path, dir_ / "link");
  EXPECT_FALSE(LoadOrCreateMasterKey((dir_ / "link").string()).ok());

  ASSERT_TRUE(Init(path_, *mk, 0ns, 0ns, clock_).ok());
  ASSERT_TRUE(SetItem("device_token", "t", -1ns).ok());
  EXPECT_EQ(*GetItemCopy("device_token"), "t");
  EXPECT_TRUE(QueryAll("av_event_v2_")->empty());
  Close();
  // After the package-level Close a set must fail instead of quietly opening the store again.
  EXPECT_FALSE(SetItem("device_token", "t", -1ns).ok());
}

TEST_F(AgentStoreTest, GCDaemonJobCollectsEachPeriodAndStops) {
  auto s = Open();
  ASSERT_TRUE(s->SetItem("short", "v", 60s).ok());
  ASSERT_TRUE(s->SetItem("keep", "v", -1ns).ok());
  auto job = std::make_shared<GCDaemonJob>(s, clock_);
  EXPECT_EQ(job->DaemonJobName(), "KV_GC_DAEMONJOB");
  EXPECT_EQ(job->Priority(), 100);
  // Start does not return until the job is stopped, so it needs a thread of its own.
  std::thread runner([&] { job->Start(qv::Context::Background()); });
  // The job must already be asleep on the clock before time moves; otherwise the jump could pass
  // before its wait begins. Waiting for a sleeper again after the jump lets the collection finish
  // before the rows are counted.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 5s));
  clock_.Advance(std::chrono::hours(3));
  ASSERT_TRUE(clock_.WaitForSleepers(1, 5s));
  // One collection ran; the live entry stays.
  int rows = 0;
  ASSERT_TRUE(s->View([&](Txn& t) {
                 auto all = t.ScanKeys("");
                 if (!all.ok()) return all.error();
                 rows = static_cast<int>(all->size());
                 return qv::Error();
               }).ok());
  EXPECT_EQ(rows, 1);
  // Stop has to come before the join, which would otherwise wait forever.
  job->Stop();
  runner.join();
  EXPECT_FALSE(job->IsRunning());
}

// A data folder another account could write, or one swapped for a link, is
// never used as it is: root's database writes would follow what was planted.
TEST_F(AgentStoreTest, DataFolderMustBeOursAndPrivate) {
  fs::create_directories(path_);
  // World-writable: made private, and a link planted as the journal is removed.
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
  fs::path outside = dir_ / "outside";
  { std::ofstream(outside) << "not the store's"; }
  // SQLite keeps its write-ahead log under this name. If the link were followed, the set below
  // would write into the outside file.
  fs::create_symlink(outside, fs::path(path_) / "kv.db-wal");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SetItem("k", "v", -1ns).ok());
  s->Close();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the store's");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string error;
  };
  fs::path real = dir_ / "elsewhere";
  for (const Case& c : std::vector<Case>{
           {"link", [&] { fs::create_directories(real); fs::create_directory_symlink(real, path_); },
            "a symbolic link, not our folder"},
           {"another account's", [&] { fs::create_directories(path_); ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0); },
            "belongs to uid 65534"},
       }) {
    SCOPED_TRACE(c.what);
    // Only root may give a folder to another uid, so without root just the link case runs.
    if (::geteuid() != 0 && std::string(c.what) != "link") continue;
    fs::remove_all(path_);
    c.plant();
    auto r = Store::Open(Cfg{path_, kKey, 0ns, 0ns}, clock_);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    // The refusal must come before anything is created through the link.
    EXPECT_FALSE(fs::exists(real / "kv.db"));
    // Removes the link itself, not its target. For the real folder it works only while that is
    // empty and throws otherwise, so it also shows that the refused open left nothing behind.
    fs::remove(path_);
  }
}

// The store's pages are the stock SQLCipher's: a database the stock tool
// wrote opens in the store, and what the store then adds reads back in the
// tool, so stores written before keep opening.
TEST_F(AgentStoreTest, StockSqlcipherAndTheStoreReadEachOthersPages) {
  fs::create_directories(path_);
  // The mode is set explicitly because create_directories follows the umask.
  ASSERT_EQ(::chmod(path_.c_str(), 0700), 0);
  auto dk = NewDataKey(1700000000);
  ASSERT_TRUE(dk.ok());
  // The key file must be in place, wrapped under kKey, before the store opens, so that it finds
  // the data key the tool is about to use.
  ASSERT_TRUE(qv::WriteFileAtomic((fs::path(path_) / "kv.key").string(), WrapDataKey(*dk, kKey), 0600).ok());
  ASSERT_EQ(StockTool(DbFile(), dk->key,
                      "CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB NOT NULL, exp INTEGER) WITHOUT ROWID; "
                      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
                      "INSERT INTO kv SELECT CAST(printf('old%04d', x) AS BLOB), CAST(printf('%0300d', x) AS BLOB), NULL FROM n;"),
            "");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // printf pads the number to 300 digits, so entry 7 is 299 zeros and a 7.
  EXPECT_EQ(*s->GetItemCopy("old0007"), std::string(299, '0') + "7");
  EXPECT_EQ(s->QueryAll("old")->size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->SetItem("new" + std::to_string(i), std::string(300, 'n'), -1ns).ok());
  ASSERT_TRUE(s->DeleteItem("old0001").ok());
  ASSERT_TRUE(s->RotateIfDue(true).ok());  // every page written again under a new key
  ASSERT_TRUE(s->SetItem("after-rekey", "r", -1ns).ok());
  s->Close();
  // 300 old entries less one deleted, plus 300 new and "after-rekey", make 600. Of these, 599 hold
  // 300 bytes and one holds a single byte: 179700 + 1 = 179701. The key is read after the
  // rotation, so it is the new one.
  EXPECT_EQ(StockTool(DbFile(), DataKeyOf(), "SELECT count(*), sum(length(v)) FROM kv;"), "600|179701\n");
  EXPECT_EQ(*Open()->GetItemCopy("after-rekey"), "r");
}

// A wrong data key and a changed byte anywhere in a page (its text, IV or
// MAC) are refused, never read as data.
TEST_F(AgentStoreTest, WrongDataKeyAndChangedPagesAreRefused) {
  constexpr size_t kPage = 4096;
  constexpr size_t kReserve = 48;  // IV, MAC and padding at the end of each page
  {
    auto s = Open();
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(s->SetItem("k" + std::to_string(i), std::string(200, 'v'), -1ns).ok());
  }
  std::string key_file = (fs::path(path_) / "kv.key").string();
  auto good_key = ReadSmallFile(key_file);
  ASSERT_TRUE(good_key.ok());
  // A valid data key, properly wrapped under the right master key, but not the one the pages were
  // written with: unwrapping works and the pages themselves must give the refusal.
  auto other = NewDataKey(1700000000);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(qv::WriteFileAtomic(key_file, WrapDataKey(*other, kKey), 0600).ok());
  EXPECT_FALSE(Store::Open(Cfg{path_, kKey, 0ns, 0ns}, clock_).ok());
  ASSERT_TRUE(qv::WriteFileAtomic(key_file, *good_key, 0600).ok());

  std::string pristine;
  {
    std::ifstream in(DbFile(), std::ios::binary);
    pristine.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(pristine.size(), 4 * kPage);
  size_t last = pristine.size() - kPage;  // a leaf: the highest keys
  struct Case {
    const char* what;
    // Offset in the whole file. The reserve starts at 4096 - 48 = 4048 within a page, so the IV
    // case hits byte 4051 and the MAC case, past the 16 IV bytes, byte 4069.
    size_t at;
  } cases[] = {
      {"first page's text", 100},
      {"a leaf's text", last + 100},
      {"a leaf's IV", last + kPage - kReserve + 3},
      {"a leaf's MAC", last + kPage - kReserve + 16 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = pristine;
    // Flips a single bit, so the byte is certain to differ whatever it held.
    bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x01);
    ASSERT_TRUE(qv::WriteFileAtomic(DbFile(), bytes, 0600).ok());
    auto s = Store::Open(Cfg{path_, kKey, 0ns, 0ns}, clock_);
    // Opening need not read the damaged leaf, so it may succeed; the full query then has to reach
    // that page and fail.
    if (s.ok()) {
      EXPECT_FALSE((*s)->QueryAll("").ok());
      (*s)->Close();
    }
  }
  ASSERT_TRUE(qv::WriteFileAtomic(DbFile(), pristine, 0600).ok());
  // With the untouched bytes back, all entries read again, so the refusals came from the changed
  // byte alone.
  EXPECT_EQ(Open()->QueryAll("")->size(), 400u);
}

// Stores opened, used and closed on several threads at once: each
// connection's cipher state is its own while others are keyed or closed.
TEST_F(AgentStoreTest, StoresOpenedAndClosedOnSeveralThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Each thread has its own folder; only the clock and the master key are shared.
      std::string folder = (dir_ / ("store" + std::to_string(t))).string();
      for (int round = 0; round < 5; ++round) {
        auto s = Store::Open(Cfg{folder, kKey, 0ns, 0ns}, clock_);
        if (!s.ok()) {
          failures++;
          continue;
        }
        for (int i = 0; i < 30; ++i) {
          std::string k = "r" + std::to_string(round) + "_" + std::to_string(i);
          if (!(*s)->SetItem(k, k + std::string(500, 'x'), -1ns).ok()) failures++;
        }
        auto all = (*s)->QueryAll("r");
        // Keys carry the round number and stay in the folder between rounds, so the count grows
        // from 30 in the first round to 150 in the fifth.
        if (!all.ok() || all->size() != 30u * (round + 1)) failures++;
        (*s)->Close();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
}
