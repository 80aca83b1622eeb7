#include "qv/service/logger.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

namespace qv::logger {
namespace {

namespace fs = std::filesystem;

// Serialises whole lines; guards `writer`. Writers made by InitLogger live
// until the process ends, so a pointer handed out by Logger() stays valid.
std::mutex mu;
RotatingWriter* writer = nullptr;

std::vector<std::unique_ptr<RotatingWriter>>& AllWriters() {
  static auto* all = new std::vector<std::unique_ptr<RotatingWriter>>();
  return *all;
}

void Emit(std::string_view data) {
  // A line the file refuses (its folder gone, a symlink planted in its
  // place) goes to standard error rather than nowhere.
  if (writer && writer->Write(data).ok()) return;
  std::fwrite(data.data(), 1, data.size(), stderr);
  std::fflush(stderr);
}

// Makes sure `dir` is a real folder of its own, never following a symlink
// and never removing what stands in its place. False, with the reason
// logged (to standard error, as no writer is set yet), when it is not.
bool PrepareFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    QVLOG("check log dir err {}\n", Error());
    QVLOG("log dir {} is not a folder; left as it is, logging to standard error", dir);
    return false;
  }
  int err = errno;
  QVLOG("check log dir err {}\n", PathError("stat", dir, err));
  if (err != ENOENT) return false;
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    QVLOG("create log dir err {}\n", Error(fmt::format("mkdir {}: {}", dir, ErrnoText(errno))));
    return false;
  }
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    QVLOG("check log dir err {}\n", PathError("stat", dir, errno));
    return false;
  }
  ::chmod(dir.c_str(), 0755);
  return true;
}

}  // namespace

void Write(std::string_view file, int line, std::string_view message) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out = fmt::format("QuorVane {:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}:{}: {}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tv.tv_usec, file, line,
                                message);
  if (out.back() != '\n') out += '\n';
  std::lock_guard lock(mu);
  Emit(out);
}

void WriteRaw(std::string_view data) {
  std::lock_guard lock(mu);
  Emit(data);
}

RotatingWriter* Logger() {
  std::lock_guard lock(mu);
  return writer;
}

void InitLogger(const std::string& dir, std::string_view file_name) {
  {
    // Set-up lines go to standard error until the new writer is in place.
    std::lock_guard lock(mu);
    writer = nullptr;
  }
  if (!PrepareFolder(dir)) return;
  auto w = std::make_unique<RotatingWriter>(RotatingWriter::Options{dir + "/" + std::string(file_name)});
  // Open now, so that an unwritable folder or file is said at once.
  Error err = w->Open();
  if (!err.ok()) {
    QVLOG("open log file err {}; logging to standard error\n", err);
    return;
  }
  {
    std::lock_guard lock(mu);
    writer = w.get();
    AllWriters().push_back(std::move(w));
  }
}

void UseStandardError() {
  std::lock_guard lock(mu);
  writer = nullptr;
}

void ResetLog() {
  RotatingWriter* w = Logger();
  if (!w) return;
  Error err = w->Rotate();
  if (!err.ok()) QVLOG("reset log err {}", err);
  std::string prefix = w->BackupPrefix();
  std::vector<fs::path> doomed;
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(w->path()).parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove(p, ec);
}

}  // namespace qv::logger
