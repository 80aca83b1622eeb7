// The service's one log. Lines look like
//   QuorVane 2026/12/17 10:11:12.123456 server.cpp:42: message
// and go to logs/quorvane.log beside the executable once InitLogger ran,
// to standard error before that.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qv/error.h"

// "{}" of an error prints its text, "<nil>" when there is none (Go's "%v").
template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

namespace qv::logger {

// Writes one line with the prefix, local date and time with microseconds and
// the caller's source position; adds a line end when the message has none.
void Write(std::string_view file, int line, std::string_view message);

// A line given as several parts: each part's default text, joined by one
// blank ("label: " followed by a value gives two blanks).
template <class... A>
std::string JoinParts(const A&... parts) {
  std::string out;
  bool first = true;
  auto add = [&](const auto& part) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", part);
  };
  (add(parts), ...);
  return out;
}

// The rotating file writer: appends to `path`, and when a write would take
// the file past max_size, renames it to "<name>-<UTC time>.log" and starts a
// new one; at most max_backups such backups are kept. Every write lands
// whole in one file, so a rotation never splits a line. The file is always
// opened for appending, so other writers of the same file (a second
// instance, a command run) add their lines instead of overwriting ours; a
// symlink or anything but a regular file at the path is never followed,
// renamed or removed: writes then fail.
class RotatingWriter {
 public:
  struct Options {
    std::string path;
    uint64_t max_size = 10 * 1048576ULL;
    int max_backups = 2;
  };
  explicit RotatingWriter(Options opts);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Opens the current file now rather than at the first write.
  Error Open();
  Error Write(std::string_view data);
  // Makes the current file a backup and starts an empty one.
  Error Rotate();
  const std::string& path() const { return opts_.path; }
  // "quorvane-" for quorvane.log: the start of every backup's name.
  std::string BackupPrefix() const;

 private:
  Error OpenExistingOrNew(size_t incoming);
  Error OpenAppend();
  Error OpenNew();
  Error RotateLocked();
  void RemoveOldBackups();

  Options opts_;
  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Sets up the process log in the folder `dir` (the service's LogDir) with the
// file `file_name` ("quorvane.log"). When the folder cannot be made, the log
// stays on standard error.
void InitLogger(const std::string& dir, std::string_view file_name);

// Sends the log back to standard error, as before InitLogger: a test's
// fresh start. The file writer stays alive for any holder of Logger().
void UseStandardError();

// Rotates the current file and deletes every earlier log file; does nothing
// when there is no writer.
void ResetLog();

// The process's rotating writer, for modules that write through it directly;
// null when InitLogger did not make one.
RotatingWriter* Logger();

// Writes raw bytes through Logger(), or to standard error when it is absent.
void WriteRaw(std::string_view data);

}  // namespace qv::logger

// QVLOG("check log dir err {}\n", err);
#define QVLOG(...) ::qv::logger::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
// QVLOGLN("Current Path:", dir);  -> "Current Path: /usr/local/quorvane"
#define QVLOGLN(...) ::qv::logger::Write(__FILE__, __LINE__, ::qv::logger::JoinParts(__VA_ARGS__))
