// Files per second of repository detection, beside the version-control tools
// answering the same question for the same files, in one run, with the peak
// memory of this process.
//
//   - uncached: every file's working copy is found and its configuration read
//     (the policy lists no server of these working copies, so nothing is cached);
//   - cached: the working copies are sensitive and answered from the store;
//   - peers: `git -C <file's folder> config --get remote.origin.url` and
//     `svn info --show-item repos-root-url <working-copy root>`, one process
//     per file.
//
//   repository_bench [git working copies] [svn working copies] [files per copy]
//   (default: 50 10 10)
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv/agent/edlp/repository/engine.h"
#include "qv/process/process.h"

namespace fs = std::filesystem;
namespace repo = qv::agent::edlp::repository;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string g_home;

bool Tool(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
  qv::process::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = std::vector<std::string>{"HOME=" + g_home, "PATH=/usr/bin:/bin", "LANG=C", "GIT_CONFIG_NOSYSTEM=1"};
  cmd.timeout = 60s;
  auto r = qv::process::Run(cmd);
  if (!r.ok() || !qv::process::ExitError(r->status).ok()) return false;
  if (out != nullptr) *out = r->out;
  return true;
}

void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "int x;\n";
}

struct Copy {
  std::string root;
  std::vector<std::string> files;
  bool svn = false;
};

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Row(const char* what, size_t files, double secs, size_t found) {
  std::printf("%-44s %8zu %9.3f %11.0f %7zu\n", what, files, secs, files / secs, found);
}

}  // namespace

int main(int argc, char** argv) {
  int n_git = argc > 1 ? atoi(argv[1]) : 50;
  int n_svn = argc > 2 ? atoi(argv[2]) : 10;
  int per = argc > 3 ? atoi(argv[3]) : 10;
  char tmpl[] = "/tmp/qv-repo-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  g_home = dir + "/home";
  fs::create_directories(g_home);
  fs::create_directories(dir + "/tmp");

  std::vector<Copy> copies;
  for (int i = 0; i < n_git; ++i) {
    Copy c{dir + "/work/g" + std::to_string(i), {}, false};
    if (!Tool("git", {"init", "-q", c.root}) ||
        !Tool("git", {"-C", c.root, "remote", "add", "origin", "git@srv" + std::to_string(i) + ":grp/app.git"})) {
      std::fprintf(stderr, "git failed\n");
      return 1;
    }
    copies.push_back(std::move(c));
  }
  for (int i = 0; i < n_svn; ++i) {
    std::string svnrepo = dir + "/svn/r" + std::to_string(i);
    Copy c{dir + "/work/s" + std::to_string(i), {}, true};
    fs::create_directories(dir + "/svn");
    if (!Tool("svnadmin", {"create", svnrepo}) || !Tool("svn", {"checkout", "-q", "file://" + svnrepo, c.root})) {
      std::fprintf(stderr, "svn failed\n");
      return 1;
    }
    copies.push_back(std::move(c));
  }
  size_t total = 0;
  for (auto& c : copies) {
    for (int f = 0; f < per; ++f) {
      c.files.push_back(c.root + "/src/m" + std::to_string(f % 3) + "/f" + std::to_string(f) + ".c");
      Touch(c.files.back());
      ++total;
    }
  }

  auto store = qv::agent::storage::Store::Open({dir + "/kv", "0123456789abcdef", 0ns, 0ns});
  if (!store.ok()) return 1;
  auto engine_with = [&](const std::vector<std::string>& servers) {
    quorvane::ostralune::cfg::v2::DlpCfg p;
    auto* rule = p.mutable_data_discovery_cfg()->add_sensitive_repo_detect_rules();
    rule->set_sensitive_tag("bench");
    for (const auto& s : servers) rule->add_remote_url(s);
    repo::EngineOptions o;
    o.Store = *store;
    o.Readers.HomeDir = [] { return g_home; };
    o.Readers.TempDir = dir + "/tmp";
    return repo::RepositoryEngine::NewRepositoryEngine(p, std::move(o));
  };

  std::printf("%zu git and %zu svn working copies, %d files each\n", static_cast<size_t>(n_git),
              static_cast<size_t>(n_svn), per);
  std::printf("%-44s %8s %9s %11s %7s\n", "", "files", "seconds", "files/s", "tagged");
  for (bool svn : {false, true}) {
    size_t files = 0, found = 0;
    auto unmatched = engine_with({"nowhere"});
    auto t0 = Clock::now();
    for (const auto& c : copies) {
      if (c.svn != svn) continue;
      for (const auto& f : c.files) {
        ++files;
        found += unmatched->DetectRepoTags(f).Tags.size();
      }
    }
    Row(svn ? "engine, svn, configuration read per file" : "engine, git, configuration read per file", files,
        Seconds(t0), found);
  }
  std::vector<std::string> servers;
  for (int i = 0; i < n_git; ++i) servers.push_back("srv" + std::to_string(i));
  servers.push_back("tmp");  // file:///tmp/... roots: the first component is the server
  auto matched = engine_with(servers);
  for (const auto& c : copies) (void)matched->DetectRepoTags(c.files.front());  // fills the cache
  {
    size_t found = 0;
    auto t0 = Clock::now();
    for (const auto& c : copies)
      for (const auto& f : c.files) found += matched->DetectRepoTags(f).Tags.size();
    Row("engine, cached (all copies in the store)", total, Seconds(t0), found);
  }
  for (bool svn : {false, true}) {
    size_t files = 0, found = 0;
    auto t0 = Clock::now();
    for (const auto& c : copies) {
      if (c.svn != svn) continue;
      for (const auto& f : c.files) {
        ++files;
        std::string out;
        std::string folder = fs::path(f).parent_path().string();
        // svn info answers only for versioned paths: it is given the root.
        bool ok = svn ? Tool("svn", {"info", "--show-item", "repos-root-url", c.root}, &out)
                      : Tool("git", {"-C", folder, "config", "--get", "remote.origin.url"}, &out);
        found += ok && !out.empty();
      }
    }
    Row(svn ? "svn info --show-item repos-root-url" : "git -C <dir> config --get remote.origin.url", files,
        Seconds(t0), found);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory of this process: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  (*store)->Close();
  fs::remove_all(dir);
  return 0;
}
