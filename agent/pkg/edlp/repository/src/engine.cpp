/*
 * Ties a file to a source-code working copy whose server the policy lists, and builds the
 * repository part of a leak event from it. DetectRepoTags drives the work: it asks the cache
 * first, then treats the path as an archive, and otherwise searches the folders above the file.
 * The three ways meet in CheckRepoSensitivity, which fills the tags, and in Tagged, which writes
 * the event target. Cached records carry no tags, so they are matched against the current rules
 * again on each use. Store and parse failures are logged and end in fewer results, not in a failed
 * detection.
 */
#include "qv/agent/edlp/repository/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "qv/agent/helper/system.h"
#include "qv/agent/log/logger.h"
#include "qv/agent/edlp/extractor/examined_file.h"
#include "qv/paths.h"

namespace qv::agent::edlp::repository {
namespace {

namespace cfgv2 = quorvane::ostralune::cfg::v2;
namespace fs = std::filesystem;

// Folders of the home-folder tree that never make a working copy, below the
// users' root.
constexpr const char* kWhitelist[] = {
    "/",          "/*/",           "/*/Downloads/", "/*/Desktop/", "/*/Documents/",
    "/*/Applications/", "/*/Library/", "/*/Movies/", "/*/Music/",   "/*/Pictures/",
};

// Whole-text match where "*" stands for any run of characters without "/".
bool GlobMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    // Tries each length of the run, starting with the empty one, and gives up at the first "/" or
    // at the end of the text. The end check comes before text[i] is read, and substr(i) still
    // allows i equal to the size.
    for (size_t i = 0;; ++i) {
      if (GlobMatch(pattern.substr(1), text.substr(i))) return true;
      if (i == text.size() || text[i] == '/') return false;
    }
  }
  return !text.empty() && pattern[0] == text[0] && GlobMatch(pattern.substr(1), text.substr(1));
}

// Compares at a path boundary: "/src/app" holds "/src/app" and "/src/app/x.c", but not
// "/src/apple". Both sides must be cleaned already, without a trailing "/".
bool Within(const std::string& path, const std::string& root) {
  // The general test would look for a second "/" after the root, so "/" needs its own case.
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// Works on the text alone and resolves no symbolic links. Normalising "/a/b/.." gives "/a/", and
// the trailing "/" is then taken off, which Within and Slashes depend on. A bare "/" stays.
std::string Clean(const std::string& path) {
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

size_t Slashes(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '/')); }

}  // namespace

// An exact text comparison: a rule for "host" does not cover "host:8443", because the server
// address keeps the port that the remote names.
bool MatchServerWithMatcher(const Repository& repo, const SensitiveRepoMatchEngine& matcher) {
  return matcher.Locations.count(repo.RepoServerAddress) != 0;
}

// A policy without the data discovery part gives an empty list, which later leaves the engine
// disabled.
std::vector<SensitiveRepoMatchEngine> ParseDlpConf(const cfgv2::DlpCfg& policy) {
  std::vector<SensitiveRepoMatchEngine> out;
  if (!policy.has_data_discovery_cfg()) return out;
  for (const auto& rule : policy.data_discovery_cfg().sensitive_repo_detect_rules()) {
    SensitiveRepoMatchEngine m;
    m.Locations.insert(rule.remote_url().begin(), rule.remote_url().end());
    // A copy of the rule, so the policy object may go away once the engine is built.
    m.Info = rule;
    out.push_back(std::move(m));
  }
  return out;
}

// Follows symbolic links, so a link to a directory counts. A plain file named ".git", as git
// writes for linked worktrees, does not.
bool IsConfExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WorkingCopyExists(const Repository& repo) {
  if (repo.RepoType == kRepoTypeGit) return IsConfExists(repo.LocalPath + "/.git");
  if (repo.RepoType == kRepoTypeSvn) return IsConfExists(repo.LocalPath + "/.svn");
  // An unknown type counts as gone, so such a record is dropped from the cache when it is next
  // checked.
  return false;
}

// The reader is built from options_, not from the parameter, which has been moved from by then.
// This needs options_ to stay declared before reader_ in the class.
RepositoryEngine::RepositoryEngine(EngineOptions options, std::vector<SensitiveRepoMatchEngine> matchers)
    : options_(std::move(options)), reader_(options_.Readers), matchers_(std::move(matchers)) {
  std::string users = options_.UsersRoot.empty() ? SystemPath("/Users") : Clean(options_.UsersRoot);
  for (const char* p : kWhitelist) whitelist_.push_back(users + p);
  enabled_ = !matchers_.empty();
}

// The constructor is private, so make_unique cannot be used here. A disabled engine returns before
// it touches the store, which leaves old records where they are.
std::unique_ptr<RepositoryEngine> RepositoryEngine::NewRepositoryEngine(const cfgv2::DlpCfg& policy,
                                                                        EngineOptions options) {
  auto matchers = ParseDlpConf(policy);
  std::unique_ptr<RepositoryEngine> e(new RepositoryEngine(std::move(options), std::move(matchers)));
  if (!e->enabled_) {
    log::DlpLogger().Info("create new repo index failed, sensitive repo conf is null");
    return e;
  }
  (void)e->UpdateSensitiveRepoCache();  // reports every failure in the log itself
  return e;
}

std::string RepositoryEngine::GenDBKey(const std::string& local_path) { return kRepoKeyPrefix + local_path; }

// Replaces earlier tags instead of adding to them, so a second call on the same repository does
// not double them. The loop does not stop at the first match, and two matching rules with the same
// tag give it twice.
bool RepositoryEngine::CheckRepoSensitivity(Repository& repo) const {
  const auto& log = log::DlpLogger();
  std::vector<std::string> tags;
  for (const auto& m : matchers_) {
    log.Debug("matching repo tag: " + m.Info.sensitive_tag());
    if (MatchServerWithMatcher(repo, m)) {
      log.Debug("repo url matched");
      tags.push_back(m.Info.sensitive_tag());
    }
  }
  repo.Tags = std::move(tags);
  return !repo.Tags.empty();
}

// Goes over a copy of the records, so deleting from the store does not disturb the loop. A failed
// deletion is logged and the pruning goes on; the result is success even then.
Error RepositoryEngine::UpdateSensitiveRepoCache() const {
  const auto& log = log::DlpLogger();
  log.Debug("update repo cache");
  for (auto& repo : QueryAllRecords()) {
    // The rule check comes first because it is a lookup in memory, while the second one asks the
    // file system.
    if (CheckRepoSensitivity(repo) && WorkingCopyExists(repo)) continue;
    Error err = DeleteOneRecord(repo.LocalPath);
    if (!err.ok()) {
      log.Warn("delete cached repo record failed, path: " + repo.LocalPath + ", err: " + err.Text());
    } else {
      log.Debug("remove cached repo: " + repo.LocalPath);
    }
  }
  return Error();
}

// Returns the record as stored, without tags; the caller must run CheckRepoSensitivity before
// using them.
std::optional<Repository> RepositoryEngine::CheckCodePathSensitivity(const std::string& path) const {
  auto records = QueryAllRecords();
  if (records.empty()) {
    log::DlpLogger().Debug("check code file sensitivity failed, repo cache is null, path:" + path);
    return std::nullopt;
  }
  std::string clean = Clean(path);
  // Key order puts an outer working copy before the ones nested in it.
  for (auto& repo : records) {
    // An empty LocalPath would pass Within for each absolute path, so a damaged record could claim
    // them all.
    if (repo.LocalPath.empty() || !Within(clean, repo.LocalPath)) continue;
    if (!WorkingCopyExists(repo)) {
      log::DlpLogger().Debug("drop cached repo whose working copy is gone: " + repo.LocalPath);
      (void)DeleteOneRecord(repo.LocalPath);  // logged inside; the lookup goes on either way
      continue;
    }
    // The move is fine because records is local and the loop ends here.
    return std::move(repo);
  }
  return std::nullopt;
}

// Expects the trailing "/", since the patterns end in one. "/Users/amy/" and
// "/Users/amy/Downloads/" match, while "/Users/amy/Downloads/app/" does not.
bool RepositoryEngine::IsWhitelistDir(const std::string& dir) const {
  for (const auto& p : whitelist_) {
    if (GlobMatch(p, dir)) {
      log::DlpLogger().Warn("VCS conf path matches whitelist dir: " + dir);
      return true;
    }
  }
  return false;
}

std::string RepositoryEngine::FindVCSConf(const std::string& path, int depth) const {
  struct stat st {};
  // Just a missing file ends the search. With another failure, such as a denied access, the
  // folders above may still be readable.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return {};
  std::string base = Clean(abs.lexically_normal().parent_path().string());
  // The file's own folder is a candidate whatever its depth; the limit below applies to the
  // folders above it.
  std::vector<std::string> candidates{base};
  std::string up = base;
  for (int i = 1; i <= depth; ++i) {
    // For "/Users/amy/code/app/src/x.c" and depth 3 the candidates are ".../app/src", ".../app",
    // "/Users/amy/code" and "/Users/amy".
    up += "/..";
    std::string c = Clean(up);
    // Leaves out "/" and top-level folders: "/Users" has one slash and is dropped, "/Users/amy"
    // has two and stays. Above the root, Clean keeps giving "/", which is dropped as well.
    if (Slashes(c) >= 2) candidates.push_back(c);
  }
  // The nearest folder wins, and within one folder ".git" comes before ".svn". A white-listed
  // folder is passed over and the search goes on above it.
  for (const auto& c : candidates) {
    for (const char* marker : {"/.git", "/.svn"}) {
      std::string conf = c + marker;
      if (IsConfExists(conf) && !IsWhitelistDir(c + "/")) return conf;
    }
  }
  return {};
}

// An empty result without an error means that the directory is no configuration or that no rule
// lists its server. Neither case is cached, so the next file of that project is searched again.
RepositoryEngine::Indexed RepositoryEngine::ParseConfAndBuildIndex(const std::string& conf_dir) const {
  const auto& log = log::DlpLogger();
  auto repo = reader_.NewRepository(conf_dir);
  if (!repo.ok()) {
    log.Error("build index failed, parse conf failed, path:" + conf_dir + ", err:" + repo.error().Text());
    return {false, std::nullopt, repo.error()};
  }
  if (!repo->has_value()) return {};
  Repository& r = **repo;
  if (!CheckRepoSensitivity(r)) {
    log.Info("project is not in sensitive repo, path:" + conf_dir);
    return {};
  }
  Error err = BuildRepoCache(r);
  if (!err.ok()) {
    log.Error("build index failed, cache repo failed, path:" + conf_dir + ", err:" + err.Text());
  } else {
    log.Info("build repo index success, project:" + r.ProjectName + ", remote:" + r.RepoServerAddress +
             ", path:" + r.LocalPath);
  }
  // A failed cache write does not change the verdict: Sensitive stays true and the error travels
  // beside it.
  return {true, std::move(r), err};
}

RepositoryEngine::Indexed RepositoryEngine::BuildIndexFromFile(const std::string& path) const {
  const auto& log = log::DlpLogger();
  std::string conf = FindVCSConf(path, options_.SearchDepth);
  if (conf.empty()) {
    log.Debug("build index from file failed, path is not in vcs project, path:" + path);
    return {};
  }
  log.Info("find vcs conf file for file, path:" + path);
  Indexed r = ParseConfAndBuildIndex(conf);
  if (!r.Err.ok()) log.Error("parse conf failed, err:" + r.Err.Text());
  return r;
}

// Without an archive reader, after a failed extraction, or with no configuration inside, the
// archive simply has no repository.
std::optional<Repository> RepositoryEngine::CheckArchiveSensitivity(const std::string& archive) const {
  const auto& log = log::DlpLogger();
  if (!options_.Archives) return std::nullopt;
  auto found = options_.Archives->FindVCSConf(archive);
  if (!found.ok()) {
    log.Error("check archive sensitivity failed when extract archive, path:" + archive + ", err:" +
              found.error().Text());
    return std::nullopt;
  }
  // The extracted folder goes with the handle at the end of this call.
  std::unique_ptr<ExtractedConf> conf = std::move(*found);
  if (!conf || conf->ConfDir().empty()) return std::nullopt;
  // The result is a value of its own, so it stays valid when the handle removes the folder.
  return CheckExtractedConf(conf->ConfDir(), archive);
}

std::optional<Repository> RepositoryEngine::CheckExtractedConf(const std::string& conf_dir,
                                                               const std::string& archive) const {
  auto repo = reader_.NewRepository(conf_dir);
  if (!repo.ok()) {
    log::DlpLogger().Error("check archive sensitivity failed when parse conf, path:" + archive + ", err:" +
                           repo.error().Text());
    return std::nullopt;
  }
  // The order matters: the repository is matched in place, which also fills its tags, and only
  // after the test for a value.
  if (!repo->has_value() || !CheckRepoSensitivity(**repo)) return std::nullopt;
  (*repo)->LocalPath = archive;
  return std::move(**repo);
}

// The steps run from cheap to costly, and the first that applies decides. An archive without a
// sensitive repository gets no tags, even if its own folder lies in a working copy that is not
// cached yet.
RepoTags RepositoryEngine::DetectRepoTags(const std::string& path, const OpenedFile* opened) const {
  const auto& log = log::DlpLogger();
  log.Debug("detect sensitive repo, path:" + path);
  if (auto cached = CheckCodePathSensitivity(path)) {
    // Stored records have no tags, so this call fills them for Tagged; it is more than a check.
    if (!CheckRepoSensitivity(*cached)) return {};
    return Tagged(path, *cached, opened);
  }
  log.Info("file path is not in sensitive repo, path:" + path);
  if (options_.Archives && options_.Archives->IsArchive(path)) {
    log.Debug("detect sensitive repo, archive path:" + path);
    auto repo = CheckArchiveSensitivity(path);
    if (!repo) return {};
    return Tagged(path, *repo, opened);
  }
  log.Debug("try to build repo index for file, path:" + path);
  Indexed r = BuildIndexFromFile(path);
  // Tested before the error, so a repository that matched but could not be cached still gives its
  // tags.
  if (r.Sensitive && r.Repo) return Tagged(path, *r.Repo, opened);
  if (!r.Err.ok()) log.Error("build repo index failed, path:" + path + ", err:" + r.Err.Text());
  return {};
}

// The event's repository target for a file of a matched repository. The
// digest and status come from one descriptor (the caller's, or one opened
// here without following links); a file that vanished after the match keeps
// its tags with no digest and size and times 0.
RepoTags RepositoryEngine::Tagged(const std::string& path, Repository& repo, const OpenedFile* opened) const {
  log::DlpLogger().Info("find file in sensitive repo, path:" + path + ", repo:" + repo.RepoPath);
  quorvane::ostralune::event::v2::DlpLeakTargetRepo t;
  t.set_user_email(repo.UserEmail);
  t.set_user_name(repo.UserName);
  t.set_local_path(repo.LocalPath);
  t.set_remote_url(repo.RepoPath);
  t.set_project_name(repo.ProjectName);
  t.set_leak_file_path(path);
  // Declared at function level because opened may point to it until the target is filled in.
  OpenedFile own;
  if (opened == nullptr) {
    auto f = extractor::ExaminedFile::Open(path);
    if (f.ok()) {
      // A digest that cannot be computed becomes an empty text, and the size and times are still
      // reported.
      own.Md5 = f->Md5().value_or("");
      own.Status = f->status();
      opened = &own;
    }
  }
  if (opened != nullptr) {
    const struct stat& st = opened->Status;
    t.set_leak_file_md5(opened->Md5);
    t.set_leak_file_size(static_cast<uint64_t>(st.st_size));
    t.set_leak_file_creation_ts(static_cast<uint64_t>(st.st_ctim.tv_sec));
    t.set_leak_file_last_modification_ts(static_cast<uint64_t>(st.st_mtim.tv_sec));
  }
  RepoTags out;
  // Everything but "svn" is reported as git.
  out.TargetType = repo.RepoType == kRepoTypeSvn ? cfgv2::DLP_LEAK_TARGET_TYPE_SVN_REPO
                                                  : cfgv2::DLP_LEAK_TARGET_TYPE_GIT_REPO;
  out.Tags = repo.Tags;
  out.Target = std::move(t);
  return out;
}

// A missing store or a failed lookup reads as "no record", so BuildRepoCache goes on to the write,
// which reports its own error.
bool RepositoryEngine::CheckPathExistence(const std::string& local_path) const {
  if (!options_.Store) return false;
  auto r = options_.Store->Exists(GenDBKey(local_path));
  if (!r.ok()) {
    log::KvLogger().WithError(r.error()).Warn("failed to check existence: " + local_path);
    return false;
  }
  return *r;
}

Error RepositoryEngine::AddOneRecord(const Repository& repo) const {
  log::DlpLogger().Debug("repo index: add one record, repo:" + repo.LocalPath);
  if (!options_.Store) return Error("no store for the repository cache");
  // The key comes from LocalPath, the same text DeleteOneRecord later takes from the record, so
  // the two must stay in step.
  return options_.Store->SetItem(GenDBKey(repo.LocalPath), RepositoryToJson(repo), storage::Duration(0));
}

Error RepositoryEngine::BuildRepoCache(const Repository& repo) const {
  if (CheckPathExistence(repo.LocalPath)) {
    log::DlpLogger().Info("build repo index canceled, repo exist: " + repo.RepoPath);
    // An existing record counts as success, so the caller goes on as after a write.
    return Error();
  }
  Error err = AddOneRecord(repo);
  if (!err.ok()) log::DlpLogger().Warn("build repo index failed, repo: " + repo.RepoPath + ", err:" + err.Text());
  return err;
}

// A store failure looks the same as an empty cache to the callers, and detection then falls back
// to reading the working copy.
std::vector<Repository> RepositoryEngine::QueryAllRecords() const {
  const auto& kv = log::KvLogger();
  std::vector<Repository> out;
  if (!options_.Store) return out;
  auto values = options_.Store->QueryAll(kRepoKeyPrefix);
  if (!values.ok()) {
    kv.WithError(values.error()).Error("query all repo records failed");
    return out;
  }
  if (values->empty()) {
    kv.Debug("query all records: null");
    return out;
  }
  kv.Debug("repo index: find " + std::to_string(values->size()) + " records");
  for (const auto& v : *values) {
    auto repo = RepositoryFromJson(v);
    if (!repo.ok()) {
      kv.Warn("some error occurs when query all repo records, err: " + repo.error().Text());
      // One unreadable record is left out and stays in the store; the others are still returned.
      continue;
    }
    out.push_back(std::move(*repo));
  }
  return out;
}

Error RepositoryEngine::DeleteOneRecord(const std::string& local_path) const {
  const auto& kv = log::KvLogger();
  if (!options_.Store) return Error("no store for the repository cache");
  std::string key = GenDBKey(local_path);
  // The lambda's own result goes back through Update, so a failed Delete reaches the check below.
  Error err = options_.Store->Update([&](storage::Txn& txn) { return txn.Delete(key); });
  if (!err.ok()) {
    kv.WithError(err).Error("delete repo record failed, path: " + local_path);
    return err;
  }
  kv.Debug("repo record deleted, path: " + local_path);
  return Error();
}

}  // namespace qv::agent::edlp::repository
