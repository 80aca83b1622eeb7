// The sensitive repository engine: decides whether a file belongs to a
// working copy (or is an archive holding the configuration of one) whose
// remote server a sensitive-repository rule of the policy lists, and which
// sensitive tags it carries. Sensitive working copies are remembered in the
// agent's store under "dlp_repo_<local path>" for 90 days.
//
// Built once per applied policy and read-only afterwards: every operation may
// run from any number of identifier workers at once without a lock (each store
// operation is a transaction of its own).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cfg/v2/dlp.pb.h"
#include "cfg/v2/dlp_enum.pb.h"
#include "event/v2/dlp_event.pb.h"
#include "qv/agent/edlp/repository/repository.h"
#include "qv/agent/storage/store.h"
#include "qv/error.h"

namespace qv::agent::edlp::repository {

inline constexpr const char* kRepoKeyPrefix = "dlp_repo_";

// One sensitive-repository rule.
struct SensitiveRepoMatchEngine {
  std::set<std::string> Locations;  // the rule's remote_url values
  quorvane::ostralune::cfg::v2::DlpSensitiveCodeInfo Info;
};

// The server address is one of the matcher's locations.
bool MatchServerWithMatcher(const Repository& repo, const SensitiveRepoMatchEngine& matcher);

// A configuration directory extracted from an archive. The folder it lies in
// belongs to this handle alone and is removed, with everything in it, when
// the handle goes.
class ExtractedConf {
 public:
  virtual ~ExtractedConf() = default;
  // The extracted `.git` or `.svn` directory (its last component ends in
  // ".git" or ".svn").
  virtual const std::string& ConfDir() const = 0;
};

// What the engine needs of the archive readers. An implementation picks its
// reader by the archive's name (".gz" and ".tar": the tar walk that extracts
// only version-control members; anything else: the general archive reader)
// and extracts into a folder of its own per call, so checks running in
// several workers at once never share one. Callers that walk archives
// themselves can instead hand an extracted directory to CheckExtractedConf.
class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  // The file is an archive of a kind that is searched (zip, tar, rar, gzip, 7z).
  virtual bool IsArchive(const std::string& path) = 0;
  // The archive's version-control configuration, extracted into a private
  // folder; nullptr when the archive holds none.
  virtual Result<std::unique_ptr<ExtractedConf>> FindVCSConf(const std::string& archive) = 0;
};

struct EngineOptions {
  // The agent's store; the cache lives there. Required.
  std::shared_ptr<storage::Store> Store;
  ReaderOptions Readers = ReaderOptions::Defaults();
  // None: archives are treated as plain files.
  std::shared_ptr<ArchiveReader> Archives;
  // The folder of the home folders; the white list is anchored there.
  // "" means the system root's /Users.
  std::string UsersRoot;
  // How many folder levels above a file's own folder a working-copy root may lie.
  int SearchDepth = 3;
};

// What DetectRepoTags finds for one file.
struct RepoTags {
  std::vector<std::string> Tags;
  quorvane::ostralune::cfg::v2::DlpLeakTargetType TargetType =
      quorvane::ostralune::cfg::v2::DLP_LEAK_TARGET_TYPE_FILE;
  // The event's repository target; set whenever Tags is not empty.
  std::optional<quorvane::ostralune::event::v2::DlpLeakTargetRepo> Target;
};

// What a caller that opened the file once already knows of it: the digest
// and status taken from that descriptor, used instead of the path.
struct OpenedFile {
  std::string Md5;
  struct stat Status {};
};

class RepositoryEngine {
 public:
  // Never fails: a policy without sensitive-repository rules gives a disabled
  // engine. An enabled one prunes the cache before it is returned.
  static std::unique_ptr<RepositoryEngine> NewRepositoryEngine(
      const quorvane::ostralune::cfg::v2::DlpCfg& policy, EngineOptions options);

  bool Enabled() const { return enabled_; }
  const std::vector<SensitiveRepoMatchEngine>& SensitiveRepoMatchers() const { return matchers_; }

  // Tags and repository target of one file (the whole chain: cache, archive,
  // working copy). Failures are logged and end in no tags. Without `opened`
  // the file is opened here, once, without following links.
  RepoTags DetectRepoTags(const std::string& path, const OpenedFile* opened = nullptr) const;

  // Drops cached records that no rule matches any more or whose working copy
  // is gone.
  Error UpdateSensitiveRepoCache() const;
  // Sets repo.Tags to the tags of every matching rule, in rule order; true
  // when there is at least one.
  bool CheckRepoSensitivity(Repository& repo) const;
  // The cached working copy that holds path, if any. Records match at a path
  // boundary; a record whose working copy is gone is dropped.
  std::optional<Repository> CheckCodePathSensitivity(const std::string& path) const;

  struct Indexed {
    bool Sensitive = false;
    std::optional<Repository> Repo;
    Error Err;  // a failed cache write comes with Sensitive true
  };
  Indexed BuildIndexFromFile(const std::string& path) const;
  Indexed ParseConfAndBuildIndex(const std::string& conf_dir) const;
  // The nearest `.git` or `.svn` directory of a file; "" when none.
  std::string FindVCSConf(const std::string& path, int depth) const;
  // Stores the repository unless its record exists.
  Error BuildRepoCache(const Repository& repo) const;
  // An archive's working copy, matched; never cached.
  std::optional<Repository> CheckArchiveSensitivity(const std::string& archive) const;
  // The same for a configuration directory already extracted from an
  // archive (by a caller that walks archives itself): read, matched, and
  // given the archive's path as its LocalPath; never cached.
  std::optional<Repository> CheckExtractedConf(const std::string& conf_dir, const std::string& archive) const;

  // White-listed folders (given with a trailing "/") never make a working copy.
  bool IsWhitelistDir(const std::string& dir) const;

  static std::string GenDBKey(const std::string& local_path);

 private:
  RepositoryEngine(EngineOptions options, std::vector<SensitiveRepoMatchEngine> matchers);
  Error AddOneRecord(const Repository& repo) const;
  Error DeleteOneRecord(const std::string& local_path) const;
  std::vector<Repository> QueryAllRecords() const;
  bool CheckPathExistence(const std::string& local_path) const;
  RepoTags Tagged(const std::string& path, Repository& repo, const OpenedFile* opened) const;

  EngineOptions options_;
  Reader reader_;
  std::vector<SensitiveRepoMatchEngine> matchers_;
  std::vector<std::string> whitelist_;
  bool enabled_ = false;
};

// The rules of the policy, one matcher each, in policy order.
std::vector<SensitiveRepoMatchEngine> ParseDlpConf(const quorvane::ostralune::cfg::v2::DlpCfg& policy);

// The path is an existing directory.
bool IsConfExists(const std::string& path);

// The working copy of a repository still lies where it was found: its
// LocalPath holds a `.git` (git) or `.svn` (Subversion) directory.
bool WorkingCopyExists(const Repository& repo);

}  // namespace qv::agent::edlp::repository
