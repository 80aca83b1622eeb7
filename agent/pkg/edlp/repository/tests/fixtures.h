// Real working copies and small files for the repository tests.
#pragma once

#include <string>
#include <vector>

#include "qv/agent/edlp/repository/repository.h"

namespace qv::agent::edlp::repository::testing {

// Runs a program with HOME set to home and no system git configuration; its
// standard output. A failure fails the test (and gives "").
std::string RunTool(const std::string& home, const std::string& program, const std::vector<std::string>& args);

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// `git init` and `git remote add origin url` in root (made when missing).
void MakeGitWorkingCopy(const std::string& home, const std::string& root, const std::string& url);

// A repository made with svnadmin under repo_dir, a project "app" in it, and
// a checkout of it at wc through file://. The repository's root url.
std::string MakeSvnWorkingCopy(const std::string& home, const std::string& repo_dir, const std::string& wc);

// Runs SQL on a database file with the sqlcipher shell (no key).
void Sql(const std::string& db, const std::string& sql);

// Readers whose console user's home and temporary folder are the test's.
ReaderOptions TestReaderOptions(const std::string& home, const std::string& tmp);

// Files a folder's entries, for "nothing left behind" checks.
std::vector<std::string> Entries(const std::string& dir);

// Watches files for any open or read through inotify.
class OpenWatch {
 public:
  OpenWatch();
  ~OpenWatch();
  void Add(const std::string& path);
  // Whether any watched file was opened or read since the last call.
  bool Opened();

 private:
  int fd_ = -1;
};

}  // namespace qv::agent::edlp::repository::testing
