#include "qv/service/logger.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "qv/helper/base.h"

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
  if (writer) {
    (void)writer->Write(data);  // a failed write has nowhere to be reported
  } else {
    std::fwrite(data.data(), 1, data.size(), stderr);
    std::fflush(stderr);
  }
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

void InitLogger(std::string_view file_name) {
  {
    // Set-up lines go to standard error until the new writer is in place.
    std::lock_guard lock(mu);
    writer = nullptr;
  }
  std::string dir = helper::GetCurrentPath() + "/logs";
  struct stat st {};
  int rc = ::stat(dir.c_str(), &st);
  if (rc != 0 || !S_ISDIR(st.st_mode)) {
    // Anything but a folder at the path (a plain file) is removed so that
    // the log can live there; a missing folder is the usual first start.
    Error err = rc != 0 ? helper::PathError("stat", dir, errno) : Error();
    QVLOG("check log dir err {}\n", err);
    std::error_code ec;
    fs::remove(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) {
      QVLOG("create log dir err {}\n", Error(fmt::format("mkdir {}: {}", dir, ErrnoText(ec.value()))));
      return;
    }
    ::chmod(dir.c_str(), 0755);
    if (::stat(dir.c_str(), &st) != 0) {
      QVLOG("check log dir err {}\n", helper::PathError("stat", dir, errno));
      return;
    }
  }
  auto w = std::make_unique<RotatingWriter>(RotatingWriter::Options{dir + "/" + std::string(file_name)});
  {
    std::lock_guard lock(mu);
    writer = w.get();
    AllWriters().push_back(std::move(w));
  }
  QVLOGLN("Current Path:", helper::GetCurrentPath());
}

void ResetLog() {
  RotatingWriter* w = Logger();
  if (!w) return;
  // A failed rotation keeps writing to the current file; the old files are
  // still removed, which is what a reset asks for.
  if (Error err = w->Rotate(); !err.ok()) QVLOGLN("Reset log: rotate:", err);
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
