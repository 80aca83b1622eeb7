// Remote parsing on arbitrary bytes: never a crash, and every accepted remote
// gives a non-empty server and project that rebuild the normalised path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/agent/edlp/repository/repository.h"

using namespace qv::agent::edlp::repository;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view remote(reinterpret_cast<const char*>(data), size);
  auto git = ParseGitRemotePath(remote);
  if (git.ok()) {
    if (git->ServerAddress.empty() || git->ProjectName.empty()) abort();
    if (git->RepoPath != "git@" + git->ServerAddress + ":" + git->ProjectName + ".git") abort();
    if (remote.substr(0, 4) == "git@" && git->ServerAddress.find(':') != std::string::npos) abort();
  }
  auto svn = ParseSvnRemotePath(remote);
  if (svn.ok()) {
    if (svn->ServerAddress.empty() || svn->ProjectName.empty()) abort();
    if (svn->RepoPath != "svn://" + svn->ServerAddress + "/" + svn->ProjectName) abort();
    if (svn->ServerAddress.find('/') != std::string::npos) abort();
  }
  std::string redacted = RedactRemote(remote);
  if (redacted.size() > remote.size() + 4) abort();
  return 0;
}
