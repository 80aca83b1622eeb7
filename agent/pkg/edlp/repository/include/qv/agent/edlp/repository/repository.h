// One source-code working copy as the data-loss-prevention side sees it: where
// it lies, the server and project of its remote in a normalised form, and who
// the console user is for that server. The readers here turn a `.git` or
// `.svn` configuration directory into a Repository; the engine (engine.h)
// matches it against the policy and caches it.
//
// Everything read here is outside input: configuration files are read once,
// never through a final symbolic link, regular files only, size-capped, and
// libgit2 only ever sees a private copy that holds no include section.
// Subversion's wc.db is copied privately and queried under hard limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::agent::edlp::repository {

inline constexpr const char* kRepoTypeGit = "git";
inline constexpr const char* kRepoTypeSvn = "svn";

struct Repository {
  std::string RepoPath;           // "git@<server>:<project>.git" or "svn://<server>/<project>"
  std::string LocalPath;          // working-copy root (or the archive, for one found in an archive)
  std::string ProjectName;
  std::string RepoServerAddress;  // host, with its port when the remote names one
  std::string UserEmail;
  std::string UserName;
  std::string RepoType;           // kRepoTypeGit or kRepoTypeSvn
  std::vector<std::string> Tags;  // filled by the engine, never stored

  // The address is not empty and is the server address.
  bool MatchServerWithAddress(std::string_view address) const;
};

// The cache form: the seven texts under their keys in field order, Tags left out.
std::string RepositoryToJson(const Repository& repo);
// Missing keys stay empty; a key that is not a text, or text that is no JSON
// object, is an error.
Result<Repository> RepositoryFromJson(std::string_view json);

const Error& ErrorVCSConfNotExists();      // "cannot find git or svn conf file"
const Error& ErrorRemoteUrlParseError();   // "cannot parse repo remote path"
const Error& ErrorIncludeRefused();        // "configuration with an include section refused"

// What a remote parses into.
struct RemoteParts {
  std::string RepoPath;
  std::string ServerAddress;
  std::string ProjectName;
};
// git@host:project[.git] and http(s)://[user@]host[:port]/project[.git].
Result<RemoteParts> ParseGitRemotePath(std::string_view remote);
// svn[+ssh]://, http(s):// and file:/// roots.
Result<RemoteParts> ParseSvnRemotePath(std::string_view remote);

// A remote or root with any user part ("user:secret@") taken out, for log
// lines: a remote may carry a password or token.
std::string RedactRemote(std::string_view remote);

// True when a git configuration text holds a section whose name begins with
// "include" (any case): "[include]", "[includeIf ...]", "[Include.x]". libgit2
// follows such sections to other files with no way to switch it off, so a
// file that has one is never handed to it. The scan errs on the side of
// refusing: any "[" followed by blanks and "include" counts.
bool HasIncludeSection(std::string_view text);

// The realm and user name of one Subversion credential cache file's text:
// the line after a "svn:realmstring" line and after a "username" line ("K "
// and "V " lines skipped, later values winning). Reading ends at a line
// longer than 65536 bytes. Passwords and other keys are never kept.
struct AuthEntry {
  std::string Realm;
  std::string UserName;
};
AuthEntry ParseAuthText(std::string_view text);

// Limits and collaborators of the readers. Defaults are what the agent uses.
struct ReaderOptions {
  // The console user's home folder; "" when unknown.
  std::function<std::string()> HomeDir;
  // Where private copies (git configuration, wc.db) are made; "" means the
  // system root's /tmp.
  std::string TempDir;
  size_t MaxConfigBytes = 1 << 20;           // .git/config, ~/.gitconfig
  uint64_t MaxWcDbBytes = 256ull << 20;      // wc.db copies
  size_t MaxAuthFileBytes = 1 << 20;         // one credential cache file
  size_t MaxAuthEntries = 4096;              // entries walked below svn.simple
  int MaxAuthDepth = 8;                      // folder levels walked below svn.simple
  int MaxSqlValueBytes = 1 << 16;            // longest text or blob a query may read
  uint64_t MaxQuerySteps = 1'000'000;        // virtual-machine steps for one wc.db read

  // The defaults with the console user's home of the agent's helper.
  static ReaderOptions Defaults();
};

// The readers. Stateless apart from their options; calls for different
// working copies may run at the same time.
class Reader {
 public:
  explicit Reader(ReaderOptions options);

  // A git repository for a path ending in "/.git", a Subversion one for
  // "/.svn", nothing (and no error) for any other path.
  Result<std::optional<Repository>> NewRepository(const std::string& dir) const;

  // The configuration file of dir ("config" for "git", "wc.db" for "svn").
  Result<std::string> CheckProjectPath(const std::string& dir, std::string_view kind) const;

  // Fill repo from a `.git` or `.svn` directory.
  Error ParseGitConfig(const std::string& dir, Repository& repo) const;
  Error ParseSvnConfig(const std::string& dir, Repository& repo) const;

  // name and email of the console user's ~/.gitconfig.
  struct GitUser {
    std::string Name;
    std::string Email;
  };
  Result<GitUser> ParseGitUserInfo() const;

  // The user name of the console user's Subversion credential cache whose
  // realm names the server or the repository uuid; "" when none does.
  Result<std::string> ParseSvnUserInfo(std::string_view server, std::string_view uuid) const;

  // One credential cache file (ParseAuthText of its text).
  Result<AuthEntry> ParseUserAuthFile(const std::string& file) const;

  // ROOT and UUID of the first row of REPOSITORY in a private copy of wc.db.
  struct WcRoot {
    std::string Root;
    std::string Uuid;
  };
  Result<WcRoot> ReadWcRoot(const std::string& wc_db) const;

  const ReaderOptions& options() const { return options_; }

 private:
  std::string TempDir() const;
  ReaderOptions options_;
};

}  // namespace qv::agent::edlp::repository
