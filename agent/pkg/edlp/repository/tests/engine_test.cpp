// The repository engine over a real store and real working copies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "fixtures.h"
#include "qv/agent/edlp/repository/engine.h"
#include "qv/agent/log/logger.h"
#include "qv/thread.h"
#include "qv/clock.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace qv::agent::edlp::repository;
using namespace qv::agent::edlp::repository::testing;
using namespace std::chrono_literals;
namespace cfgv2 = quorvane::ostralune::cfg::v2;

namespace {

cfgv2::DlpCfg Policy(const std::vector<std::pair<std::string, std::vector<std::string>>>& rules) {
  cfgv2::DlpCfg p;
  p.set_enable(true);
  auto* dd = p.mutable_data_discovery_cfg();
  for (const auto& [tag, urls] : rules) {
    auto* r = dd->add_sensitive_repo_detect_rules();
    r->set_sensitive_tag(tag);
    for (const auto& u : urls) r->add_remote_url(u);
  }
  return p;
}

// Archives of the test: a file ending in ".zip" whose content names a
// configuration directory to "extract" into a private folder.
class FakeArchives : public ArchiveReader {
 public:
  explicit FakeArchives(std::string tmp) : tmp_(std::move(tmp)) {}
  bool IsArchive(const std::string& path) override { return path.size() > 4 && path.substr(path.size() - 4) == ".zip"; }
  qv::Result<std::unique_ptr<ExtractedConf>> FindVCSConf(const std::string& archive) override;
  std::atomic<int> opened{0};
  std::string last_folder;

 private:
  std::string tmp_;
};

class Extracted : public ExtractedConf {
 public:
  Extracted(std::string folder, std::string conf) : folder_(std::move(folder)), conf_(std::move(conf)) {}
  ~Extracted() override { fs::remove_all(folder_); }
  const std::string& ConfDir() const override { return conf_; }

 private:
  std::string folder_, conf_;
};

qv::Result<std::unique_ptr<ExtractedConf>> FakeArchives::FindVCSConf(const std::string& archive) {
  ++opened;
  std::string source = ReadFile(archive);
  if (source == "broken") return qv::Error("unarr: No valid RAR, ZIP, 7Z or TAR archive");
  if (source.empty()) return std::unique_ptr<ExtractedConf>();
  std::string tmpl = tmp_ + "/extract-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return qv::Error("mkdtemp");
  last_folder = tmpl;
  std::string name = fs::path(source).filename().string();
  fs::create_directories(tmpl + "/proj");
  fs::copy(source, tmpl + "/proj/" + name, fs::copy_options::recursive);
  return std::unique_ptr<ExtractedConf>(new Extracted(tmpl, tmpl + "/proj/" + name));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {home_, tmp_, work_, users_}) fs::create_directories(d);
    auto s = qv::agent::storage::Store::Open({dir_.File("kv"), "0123456789abcdef", 0ns, 0ns}, clock_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = *s;
    archives_ = std::make_shared<FakeArchives>(tmp_);
  }
  std::unique_ptr<RepositoryEngine> Engine(const cfgv2::DlpCfg& policy) {
    EngineOptions o;
    o.Store = store_;
    o.Readers = TestReaderOptions(home_, tmp_);
    o.Archives = archives_;
    o.UsersRoot = users_;
    return RepositoryEngine::NewRepositoryEngine(policy, std::move(o));
  }
  std::vector<std::string> CachedPaths() {
    std::vector<std::string> out;
    EXPECT_TRUE(store_->View([&](qv::agent::storage::Txn& t) {
                  auto kv = t.ScanKeys(kRepoKeyPrefix);
                  if (!kv.ok()) return kv.error();
                  for (const auto& [k, v] : *kv) out.push_back(k.substr(std::string(kRepoKeyPrefix).size()));
                  return qv::Error();
                }).ok());
    return out;
  }
  // A file with some content, its folders made.
  std::string Touch(const std::string& path) {
    WriteFile(path, "int main() { return 0; }\n");
    return path;
  }

  qv::testkit::TempDir dir_{"qv-repo-engine"};
  std::string home_ = dir_.File("Users/ann");
  std::string users_ = dir_.File("Users");
  std::string tmp_ = dir_.File("tmp");
  std::string work_ = dir_.File("work");
  qv::ManualClock clock_{std::chrono::system_clock::from_time_t(1700000000)};
  std::shared_ptr<qv::agent::storage::Store> store_;
  std::shared_ptr<FakeArchives> archives_;
};

}  // namespace

TEST_F(EngineTest, GitWorkingCopyTaggedCachedAndAnsweredFromTheCache) {
  std::string root = work_ + "/app";
  MakeGitWorkingCopy(home_, root, "git@srv:grp/app.git");
  WriteFile(home_ + "/.gitconfig", "[user]\n\tname = Ann\n\temail = ann@x\n");
  auto engine = Engine(Policy({{"t1", {"srv"}}, {"t2", {"other"}}}));
  ASSERT_TRUE(engine->Enabled());

  std::string file = Touch(root + "/a/b/c/x.c");
  RepoTags got = engine->DetectRepoTags(file);
  EXPECT_EQ(got.Tags, std::vector<std::string>{"t1"});
  EXPECT_EQ(got.TargetType, cfgv2::DLP_LEAK_TARGET_TYPE_GIT_REPO);
  ASSERT_TRUE(got.Target);
  EXPECT_EQ(got.Target->local_path(), root);
  EXPECT_EQ(got.Target->remote_url(), "git@srv:grp/app.git");
  EXPECT_EQ(got.Target->project_name(), "grp/app");
  EXPECT_EQ(got.Target->user_name(), "Ann");
  EXPECT_EQ(got.Target->user_email(), "ann@x");
  EXPECT_EQ(got.Target->leak_file_path(), file);
  EXPECT_EQ(got.Target->leak_file_md5(), "5c11ff1def313f2a87eabf3a30f130ad");
  EXPECT_EQ(got.Target->leak_file_size(), 25u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(got.Target->leak_file_last_modification_ts(), static_cast<uint64_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(got.Target->leak_file_creation_ts(), static_cast<uint64_t>(st.st_ctim.tv_sec));

  auto stored = store_->GetItemCopy(RepositoryEngine::GenDBKey(root));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, R"({"repo_path":"git@srv:grp/app.git","local_path":")" + root +
                         R"(","project_name":"grp/app","repo_server_address":"srv","user_email":"ann@x",)"
                         R"("user_name":"Ann","repo_type":"git"})");

  // Later files come from the cache: a changed remote is not read again.
  RunTool(home_, "git", {"-C", root, "remote", "set-url", "origin", "git@elsewhere:x/y.git"});
  EXPECT_EQ(engine->DetectRepoTags(Touch(root + "/y.c")).Tags, std::vector<std::string>{"t1"});
  // A file four levels down is found through the record, not by the search.
  EXPECT_EQ(engine->DetectRepoTags(Touch(root + "/a/b/c/d/deep.c")).Tags, std::vector<std::string>{"t1"});
}

TEST_F(EngineTest, SearchReachesThreeLevelsUp) {
  std::string root = work_ + "/app";
  MakeGitWorkingCopy(home_, root, "git@srv:grp/app.git");
  auto engine = Engine(Policy({{"t1", {"srv"}}}));
  EXPECT_TRUE(engine->DetectRepoTags(Touch(root + "/a/b/c/d/deep.c")).Tags.empty());
  EXPECT_TRUE(CachedPaths().empty());
  EXPECT_EQ(engine->FindVCSConf(root + "/a/b/c/x.c", 3), "");  // the file does not exist
  EXPECT_EQ(engine->FindVCSConf(Touch(root + "/a/b/c/x.c"), 3), root + "/.git");
  EXPECT_EQ(engine->FindVCSConf(Touch(root + "/x.c"), 0), root + "/.git");
}

// A cached working copy claims only paths inside it.
TEST_F(EngineTest, CacheMatchesAtAPathBoundary) {
  std::string root = work_ + "/app";
  MakeGitWorkingCopy(home_, root, "git@srv:grp/app.git");
  auto engine = Engine(Policy({{"t1", {"srv"}}}));
  ASSERT_FALSE(engine->DetectRepoTags(Touch(root + "/x.c")).Tags.empty());
  ASSERT_EQ(CachedPaths(), std::vector<std::string>{root});

  const std::pair<std::string, bool> cases[] = {
      {root + "2/notes.txt", false},
      {root + "-old/notes.txt", false},
      {root + "/notes.txt", true},
      {root + "/sub/../notes.txt", true},
      {root + "/../app2/notes.txt", false},
      {root, true},
  };
  for (const auto& [path, inside] : cases) {
    EXPECT_EQ(engine->CheckCodePathSensitivity(path).has_value(), inside) << path;
  }
  EXPECT_TRUE(engine->DetectRepoTags(Touch(root + "2/notes.txt")).Tags.empty());
}

TEST_F(EngineTest, RecordOfAVanishedWorkingCopyIsDropped) {
  std::string a = work_ + "/a", b = work_ + "/b";
  MakeGitWorkingCopy(home_, a, "git@srv:grp/a.git");
  MakeGitWorkingCopy(home_, b, "git@srv:grp/b.git");
  auto engine = Engine(Policy({{"t1", {"srv"}}}));
  std::string fa = Touch(a + "/x.c"), fb = Touch(b + "/x.c");
  ASSERT_FALSE(engine->DetectRepoTags(fa).Tags.empty());
  ASSERT_FALSE(engine->DetectRepoTags(fb).Tags.empty());
  ASSERT_EQ(CachedPaths().size(), 2u);

  // At lookup: a file left where a working copy was is no longer claimed.
  fs::remove_all(a + "/.git");
  EXPECT_TRUE(engine->DetectRepoTags(fa).Tags.empty());
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{b});
  // At pruning: a working copy moved away.
  fs::rename(b, work_ + "/moved");
  ASSERT_TRUE(engine->UpdateSensitiveRepoCache().ok());
  EXPECT_TRUE(CachedPaths().empty());
}

TEST_F(EngineTest, WhiteListedFoldersNeverMakeAWorkingCopy) {
  auto engine = Engine(Policy({{"t1", {"srv"}}}));
  const std::string docs = home_ + "/Documents";
  MakeGitWorkingCopy(home_, home_, "git@srv:grp/home.git");
  MakeGitWorkingCopy(home_, docs, "git@srv:grp/docs.git");
  MakeGitWorkingCopy(home_, users_, "git@srv:grp/users.git");
  EXPECT_TRUE(engine->DetectRepoTags(Touch(docs + "/x.c")).Tags.empty());
  EXPECT_TRUE(engine->DetectRepoTags(Touch(home_ + "/x.c")).Tags.empty());
  EXPECT_TRUE(CachedPaths().empty());
  // A project inside Documents is found.
  MakeGitWorkingCopy(home_, docs + "/proj", "git@srv:grp/proj.git");
  EXPECT_EQ(engine->DetectRepoTags(Touch(docs + "/proj/src/x.c")).Tags, std::vector<std::string>{"t1"});
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{docs + "/proj"});

  const std::pair<std::string, bool> dirs[] = {
      {users_ + "/", true},        {home_ + "/", true},           {home_ + "/Library/", true},
      {home_ + "/Pictures/", true}, {home_ + "/Documents/x/", false}, {users_ + "/a/b/", false},
      {home_ + "/Downloads", false}, {work_ + "/", false},
  };
  for (const auto& [d, listed] : dirs) EXPECT_EQ(engine->IsWhitelistDir(d), listed) << d;
}

TEST_F(EngineTest, RuleMatchingTable) {
  auto engine = Engine(Policy({{"t1", {"srv", "srv:8443"}}, {"t2", {"srv"}}, {"t1", {"srv"}}, {"t3", {"SRV"}}}));
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"srv", {"t1", "t2", "t1"}},  // every matching rule, in rule order, repeats kept
      {"srv:8443", {"t1"}},
      {"srv:22", {}},
      {"Srv", {}},
      {"", {}},
  };
  for (const auto& [server, tags] : cases) {
    Repository r;
    r.RepoServerAddress = server;
    r.Tags = {"stale"};
    EXPECT_EQ(engine->CheckRepoSensitivity(r), !tags.empty()) << server;
    EXPECT_EQ(r.Tags, tags) << server;
  }
}

TEST_F(EngineTest, NewEnginePrunesRecordsNoRuleMatches) {
  std::string a = work_ + "/a", b = work_ + "/b";
  MakeGitWorkingCopy(home_, a, "git@srv:grp/a.git");
  MakeGitWorkingCopy(home_, b, "https://other:8443/grp/b.git");
  {
    auto engine = Engine(Policy({{"t1", {"srv", "other:8443"}}}));
    ASSERT_FALSE(engine->DetectRepoTags(Touch(a + "/x.c")).Tags.empty());
    ASSERT_FALSE(engine->DetectRepoTags(Touch(b + "/x.c")).Tags.empty());
  }
  ASSERT_TRUE(store_->SetItem(std::string(kRepoKeyPrefix) + "/garbage", "not json", 0ns).ok());
  // A policy without repository rules leaves the cache alone.
  auto disabled = Engine(Policy({}));
  EXPECT_FALSE(disabled->Enabled());
  EXPECT_EQ(CachedPaths(), (std::vector<std::string>{"/garbage", a, b}));
  // One that drops a server removes that server's record; an undecodable
  // record is skipped, not removed.
  auto engine = Engine(Policy({{"t1", {"srv"}}}));
  EXPECT_EQ(CachedPaths(), (std::vector<std::string>{"/garbage", a}));
}

TEST_F(EngineTest, SubversionWorkingCopy) {
  std::string repo_dir = dir_.File("svnrepo");
  std::string wc = work_ + "/wc";
  MakeSvnWorkingCopy(home_, repo_dir, wc);
  std::string path = repo_dir.substr(1);
  std::string server = path.substr(0, path.find('/'));
  auto engine = Engine(Policy({{"svn-tag", {server}}}));
  RepoTags got = engine->DetectRepoTags(Touch(wc + "/src/main.c"));
  EXPECT_EQ(got.Tags, std::vector<std::string>{"svn-tag"});
  EXPECT_EQ(got.TargetType, cfgv2::DLP_LEAK_TARGET_TYPE_SVN_REPO);
  ASSERT_TRUE(got.Target);
  EXPECT_EQ(got.Target->remote_url(), "svn://" + path);
  EXPECT_EQ(got.Target->local_path(), wc);
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{wc});
  EXPECT_TRUE(Entries(tmp_).empty());
}

TEST_F(EngineTest, ArchivesAreExaminedInAPrivateFolderAndNeverCached) {
  std::string src = work_ + "/src-proj";
  MakeGitWorkingCopy(home_, src, "git@srv:grp/app.git");
  std::string plain = work_ + "/plain";
  fs::create_directories(plain + "/.git");  // a .git without config
  auto engine = Engine(Policy({{"t1", {"srv"}}}));

  std::string zip = work_ + "/downloads/proj.zip";
  WriteFile(zip, src + "/.git");
  RepoTags got = engine->DetectRepoTags(zip);
  EXPECT_EQ(got.Tags, std::vector<std::string>{"t1"});
  ASSERT_TRUE(got.Target);
  EXPECT_EQ(got.Target->local_path(), zip);
  EXPECT_EQ(got.Target->remote_url(), "git@srv:grp/app.git");
  EXPECT_TRUE(CachedPaths().empty());
  EXPECT_FALSE(fs::exists(archives_->last_folder));

  const std::pair<const char*, std::string> nothing[] = {
      {"none.zip", ""}, {"broken.zip", "broken"}, {"bad.zip", plain + "/.git"}};
  for (const auto& [name, content] : nothing) {
    std::string path = work_ + "/downloads/" + name;
    WriteFile(path, content);
    EXPECT_TRUE(engine->DetectRepoTags(path).Tags.empty()) << name;
  }
  EXPECT_TRUE(Entries(tmp_).empty());

  // An archive inside a cached working copy gets its tags unopened.
  ASSERT_FALSE(engine->DetectRepoTags(Touch(src + "/x.c")).Tags.empty());
  int before = archives_->opened;
  std::string inner = src + "/dist/inner.zip";
  WriteFile(inner, "");
  EXPECT_EQ(engine->DetectRepoTags(inner).Tags, std::vector<std::string>{"t1"});
  EXPECT_EQ(archives_->opened, before);
}

namespace {

class Capture : public qv::agent::log::Sink {
 public:
  void Write(const qv::agent::log::Entry& e) override {
    std::string line = e.message;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    lines.push_back(line);
  }
  std::vector<std::string> lines;  // written under the log's sink mutex
};

}  // namespace

// A remote may carry a password or token; log lines show it without the user part.
TEST_F(EngineTest, SecretsOfRemotesAndCredentialCachesNeverReachTheLog) {
  auto capture = std::make_shared<Capture>();
  qv::agent::log::SetSink(capture);
  qv::agent::log::SetLevel(qv::agent::log::Level::kDebug);
  std::string good = work_ + "/good", bad = work_ + "/bad";
  MakeGitWorkingCopy(home_, good, "https://ann:s3cret-token@srv/grp/app.git");
  MakeGitWorkingCopy(home_, bad, "https://ann:s3cret-token@srv");
  WriteFile(home_ + "/.subversion/auth/svn.simple/x",
            "K 8\npassword\nV 12\ns3cret-token\nK 15\nsvn:realmstring\nV 5\n<srv>\nK 8\nusername\nV 3\nann\nEND\n");
  std::string repo_dir = dir_.File("svnrepo");
  MakeSvnWorkingCopy(home_, repo_dir, work_ + "/wc");
  {
    auto engine = Engine(Policy({{"t1", {"srv"}}}));
    EXPECT_FALSE(engine->DetectRepoTags(Touch(good + "/x.c")).Tags.empty());
    EXPECT_TRUE(engine->DetectRepoTags(Touch(bad + "/x.c")).Tags.empty());
    EXPECT_TRUE(engine->DetectRepoTags(Touch(work_ + "/wc/x.c")).Tags.empty());
  }
  qv::agent::log::SetSink(nullptr);
  qv::agent::log::SetLevel(qv::agent::log::Level::kInfo);
  bool redacted = false;
  for (const auto& line : capture->lines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    if (line.find("url: https://***@srv") != std::string::npos) redacted = true;
  }
  EXPECT_TRUE(redacted);
}

// Identifier workers index the same working copy at once: all get its tags
// and one record is left.
TEST_F(EngineTest, ConcurrentDetectionOfOneWorkingCopy) {
  std::string root = work_ + "/app";
  MakeGitWorkingCopy(home_, root, "git@srv:grp/app.git");
  auto engine = Engine(Policy({{"t1", {"srv"}}}));
  constexpr int kWorkers = 8;
  std::vector<std::string> files;
  for (int i = 0; i < kWorkers; ++i) files.push_back(Touch(root + "/d" + std::to_string(i) + "/f.c"));
  std::atomic<int> tagged{0};
  {
    std::vector<qv::Thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back("repo-worker-" + std::to_string(i), [&, i] {
        for (int round = 0; round < 5; ++round) {
          if (engine->DetectRepoTags(files[static_cast<size_t>(i)]).Tags == std::vector<std::string>{"t1"}) ++tagged;
        }
      });
    }
  }  // joined
  EXPECT_EQ(tagged, kWorkers * 5);
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{root});
  EXPECT_TRUE(Entries(tmp_).empty());
}
