// git working copies: `.git/config` and the console user's ~/.gitconfig.
#include <sys/stat.h>

#include <algorithm>

#include "files.h"
#include "git_config.h"
#include "qv/agent/edlp/repository/repository.h"
#include "qv/agent/helper/system.h"
#include "qv/agent/log/logger.h"
#include "qv/paths.h"

namespace qv::agent::edlp::repository {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Stops at one character, so "/" stays "/" instead of becoming empty.
std::string TrimSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string WithoutLineFeeds(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

}  // namespace

ReaderOptions ReaderOptions::Defaults() {
  ReaderOptions o;
  o.HomeDir = [] { return helper::GetCurrentUserHomeDir(); };
  return o;
}

Reader::Reader(ReaderOptions options) : options_(std::move(options)) {}

std::string Reader::TempDir() const {
  // An empty option means the system's temporary folder, looked up on each call.
  return options_.TempDir.empty() ? SystemPath("/tmp") : options_.TempDir;
}

// Chooses the parser by the exact ending of dir and has three outcomes: a filled optional, an
// error when the parser fails, and an empty optional, which is not an error, when dir ends in
// neither marker.
Result<std::optional<Repository>> Reader::NewRepository(const std::string& dir) const {
  const auto& log = log::DlpLogger();
  Repository repo;
  if (EndsWith(dir, "/.git")) {
    repo.RepoType = kRepoTypeGit;
    Error err = ParseGitConfig(dir, repo);
    if (!err.ok()) {
      log.Warn("parse git repo failed, path:" + dir + ", err:" + err.Text());
      return err;
    }
    return std::optional<Repository>(std::move(repo));
  }
  if (EndsWith(dir, "/.svn")) {
    repo.RepoType = kRepoTypeSvn;
    Error err = ParseSvnConfig(dir, repo);
    if (!err.ok()) {
      log.Warn("parse svn repo failed, path:" + dir + ", err:" + err.Text());
      return err;
    }
    return std::optional<Repository>(std::move(repo));
  }
  log.Debug("parse repo failed, path is not in vcs project, path:" + dir);
  return std::optional<Repository>();
}

// Returns the path of the file to parse, after checking that dir ends in the marker for kind, is a
// directory, and contains that file. "/p/.git" and "/p/.git/" both give "/p/.git/config".
Result<std::string> Reader::CheckProjectPath(const std::string& dir, std::string_view kind) const {
  std::string marker, file;
  if (kind == kRepoTypeGit) {
    marker = "/.git";
    file = "config";
  } else if (kind == kRepoTypeSvn) {
    marker = "/.svn";
    file = "wc.db";
  } else {
    return Error("not git or svn repo");
  }
  if (!EndsWith(dir, marker) && !EndsWith(dir, marker + "/")) return ErrorVCSConfNotExists();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  // A regular file named .git, as git puts in linked worktrees, ends here.
  if (!S_ISDIR(st.st_mode)) return ErrorVCSConfNotExists();
  std::string path = TrimSlashes(dir) + "/" + file;
  // stat follows links, so this shows just that something exists; for git, a config that is itself
  // a link is refused later, when ReadPrivateFile opens it.
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return path;
}

// Fills repo step by step, so after an error it may be partly set; NewRepository then discards it.
// The remote URL is required, while the user's name and email are optional.
Error Reader::ParseGitConfig(const std::string& dir, Repository& repo) const {
  const auto& log = log::DlpLogger();
  log.Debug("git file: " + dir);
  auto conf = CheckProjectPath(dir, kRepoTypeGit);
  if (!conf.ok()) {
    log.Warn("parse repo conf failed, path: " + dir + ", err: " + conf.error().Text());
    return conf.error();
  }
  auto values = ReadGitConfig(*conf, {"remote.origin.url"}, TempDir(), options_.MaxConfigBytes);
  if (!values.ok()) return values.error();
  // Index 0 exists because a successful ReadGitConfig returns one entry per key, in key order.
  if (!(*values)[0]) return Error("config value 'remote.origin.url' was not found");
  const std::string& url = *(*values)[0];

  // Only the trailing "/.git/config" goes: the same text higher up the path
  // is part of the root's own name.
  static constexpr std::string_view kSuffix = "/.git/config";
  // CheckProjectPath guarantees this ending, so the subtraction cannot wrap.
  // "/src/app/.git/config" gives "/src/app"; "/.git/config" gives an empty string, which the next
  // line turns into "/".
  repo.LocalPath = conf->substr(0, conf->size() - kSuffix.size());
  if (repo.LocalPath.empty()) repo.LocalPath = "/";

  auto parts = ParseGitRemotePath(url);
  if (!parts.ok()) {
    log.Error("parse repo conf failed when parse repo remote url, path: " + repo.LocalPath +
              ", url: " + RedactRemote(url) + ", err: " + parts.error().Text());
    return parts.error();
  }
  repo.RepoPath = parts->RepoPath;
  repo.RepoServerAddress = parts->ServerAddress;
  repo.ProjectName = parts->ProjectName;
  auto user = ParseGitUserInfo();
  // A missing or unreadable user configuration does not fail the repository; the two fields just
  // keep their earlier values.
  if (user.ok()) {
    repo.UserName = user->Name;
    repo.UserEmail = user->Email;
  }
  repo.RepoType = kRepoTypeGit;
  return Error();
}

// Gives both name and email or an error, never one alone, so the caller cannot record half an
// identity.
Result<Reader::GitUser> Reader::ParseGitUserInfo() const {
  std::string home = options_.HomeDir ? options_.HomeDir() : std::string();
  std::string path = home + "/.gitconfig";
  struct stat st {};
  // lstat does not follow a link, so a .gitconfig that is a link counts as present here and is
  // refused by the open inside ReadGitConfig.
  if (::lstat(path.c_str(), &st) != 0) {
    log::DlpLogger().Error("git user config path not exists");
    return PathError("stat", path, errno);
  }
  auto values = ReadGitConfig(path, {"user.name", "user.email"}, TempDir(), options_.MaxConfigBytes);
  if (!values.ok()) return values.error();
  if (!(*values)[0]) return Error("config value 'user.name' was not found");
  if (!(*values)[1]) return Error("config value 'user.email' was not found");
  // A quoted git value can carry an escaped line feed; removing it keeps each field on one line,
  // joining the parts without a space.
  return GitUser{WithoutLineFeeds(*(*values)[0]), WithoutLineFeeds(*(*values)[1])};
}

}  // namespace qv::agent::edlp::repository
