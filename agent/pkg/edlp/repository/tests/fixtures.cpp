#include "fixtures.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "qv/process/process.h"

namespace qv::agent::edlp::repository::testing {

std::string RunTool(const std::string& home, const std::string& program, const std::vector<std::string>& args) {
  qv::process::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C",
                                     "GIT_CONFIG_NOSYSTEM=1"};
  cmd.err = qv::process::Output::kCapture;
  cmd.timeout = std::chrono::seconds(60);
  auto out = qv::process::Run(cmd);
  if (!out.ok()) {
    ADD_FAILURE() << program << ": " << out.error().Text();
    return "";
  }
  Error exit = qv::process::ExitError(out->status);
  EXPECT_TRUE(exit.ok()) << program << " " << (args.empty() ? "" : args[0]) << ": " << exit.Text() << " " << out->err;
  return out->out;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void MakeGitWorkingCopy(const std::string& home, const std::string& root, const std::string& url) {
  std::filesystem::create_directories(root);
  RunTool(home, "git", {"init", "-q", root});
  RunTool(home, "git", {"-C", root, "remote", "add", "origin", url});
}

std::string MakeSvnWorkingCopy(const std::string& home, const std::string& repo_dir, const std::string& wc) {
  std::string url = "file://" + repo_dir;
  RunTool(home, "svnadmin", {"create", repo_dir});
  RunTool(home, "svn", {"mkdir", "-q", "--non-interactive", "-m", "init", url + "/app"});
  RunTool(home, "svn", {"checkout", "-q", "--non-interactive", url + "/app", wc});
  return url;
}

void Sql(const std::string& db, const std::string& sql) { RunTool("/nonexistent", "sqlcipher", {db, sql}); }

ReaderOptions TestReaderOptions(const std::string& home, const std::string& tmp) {
  ReaderOptions o;
  o.HomeDir = [home] { return home; };
  o.TempDir = tmp;
  return o;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

OpenWatch::OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void OpenWatch::Add(const std::string& path) {
  EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
}

bool OpenWatch::Opened() {
  alignas(inotify_event) char buf[4096];
  bool any = false;
  // The descriptor is non-blocking: events already queued are read, then EAGAIN.
  while (::read(fd_, buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace qv::agent::edlp::repository::testing
