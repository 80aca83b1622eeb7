// Remote parsing with RE2: anchored patterns, leftmost-first with lazy `.*?`
// and greedy `.+`, the same matches a backtracking engine gives.
#include <re2/re2.h>

#include "qv/agent/edlp/repository/repository.h"

namespace qv::agent::edlp::repository {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

struct Pattern {
  explicit Pattern(const char* text) : re(text) {}
  RE2 re;
};

// Compiled once; RE2 objects are safe for concurrent matching.
const RE2& GitSsh() {
  static const Pattern p(R"(^git@(?P<repoServerAddress>.*?):(?P<projectName>.*?)(?:\.git)?$)");
  return p.re;
}
const RE2& GitHttp() {
  static const Pattern p(R"(^(?:http|https)://(?:.+@)?(?P<repoServerAddress>.*?)/(?P<projectName>.*?)(?:\.git)?$)");
  return p.re;
}
const RE2& SvnSvn() {
  static const Pattern p(R"(^svn(?:\+ssh)?://(?:.+@)?(?P<repoServerAddress>.*?)/(?P<projectName>.*?)$)");
  return p.re;
}
const RE2& SvnHttp() {
  static const Pattern p(R"(^(?:http|https)://(?:.+@)?(?P<repoServerAddress>.*?)/(?P<projectName>.*?)$)");
  return p.re;
}
const RE2& SvnFile() {
  static const Pattern p(R"(^file:///(?P<repoServerAddress>.*?)/(?P<projectName>.*?)$)");
  return p.re;
}

// The two named groups of a whole-text match; false when it does not match
// or either group is empty.
bool Groups(const RE2& re, std::string_view remote, RemoteParts& out) {
  const auto& names = re.NamedCapturingGroups();
  int server_at = names.at("repoServerAddress");
  int project_at = names.at("projectName");
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  if (!re.Match(re2::StringPiece(remote.data(), remote.size()), 0, remote.size(), RE2::ANCHOR_BOTH, groups.data(), n)) {
    return false;
  }
  out.ServerAddress = std::string(groups[static_cast<size_t>(server_at)]);
  out.ProjectName = std::string(groups[static_cast<size_t>(project_at)]);
  return !out.ServerAddress.empty() && !out.ProjectName.empty();
}

}  // namespace

const Error& ErrorRemoteUrlParseError() {
  static const Error e("cannot parse repo remote path");
  return e;
}

Result<RemoteParts> ParseGitRemotePath(std::string_view remote) {
  const RE2* re = nullptr;
  if (StartsWith(remote, "git@")) {
    re = &GitSsh();
  } else if (StartsWith(remote, "http://") || StartsWith(remote, "https://")) {
    re = &GitHttp();
  }
  RemoteParts out;
  if (re == nullptr || !Groups(*re, remote, out)) return ErrorRemoteUrlParseError();
  out.RepoPath = "git@" + out.ServerAddress + ":" + out.ProjectName + ".git";
  return out;
}

Result<RemoteParts> ParseSvnRemotePath(std::string_view remote) {
  const RE2* re = nullptr;
  if (StartsWith(remote, "svn")) {
    re = &SvnSvn();
  } else if (StartsWith(remote, "http")) {
    re = &SvnHttp();
  } else if (StartsWith(remote, "file")) {
    re = &SvnFile();
  }
  RemoteParts out;
  if (re == nullptr || !Groups(*re, remote, out)) return ErrorRemoteUrlParseError();
  out.RepoPath = "svn://" + out.ServerAddress + "/" + out.ProjectName;
  return out;
}

std::string RedactRemote(std::string_view remote) {
  // Up to the last "@" after the scheme, as the patterns read a user part; a
  // password may hold "/" where it is not escaped.
  size_t scheme = remote.find("://");
  if (scheme == std::string_view::npos) return std::string(remote);
  size_t host = scheme + 3;
  size_t at = remote.rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(remote);
  return std::string(remote.substr(0, host)) + "***@" + std::string(remote.substr(at + 1));
}

}  // namespace qv::agent::edlp::repository
