// A file under examination, opened once: its type, text and checksum are all
// read through this one descriptor, so a path swapped for another file (or a
// link) between the steps cannot feed one step another file's bytes.
//
// Opening refuses a path with a ".." component, a symbolic link as any of
// its components (folders included: every folder is walked without
// following) and anything but a regular file; a FIFO or device is never
// read (the open does not block on it).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>

#include "qv/clock.h"
#include "qv/error.h"

namespace qv::agent::edlp::extractor {

class ExaminedFile {
 public:
  static Result<ExaminedFile> Open(const std::string& path);

  ExaminedFile(ExaminedFile&& other) noexcept;
  ExaminedFile& operator=(ExaminedFile&& other) noexcept;
  ExaminedFile(const ExaminedFile&) = delete;
  ExaminedFile& operator=(const ExaminedFile&) = delete;
  ~ExaminedFile();

  const std::string& path() const { return path_; }
  // Status taken from the descriptor when the file was opened.
  const struct stat& status() const { return st_; }
  int fd() const { return fd_; }

  // Up to `n` bytes from `offset` (fewer at the end of the file).
  Result<std::string> ReadAt(uint64_t offset, size_t n) const;
  // The whole content, at most `limit` bytes; more is an error.
  Result<std::string> ReadAll(uint64_t limit) const;
  // The same into `out`, which keeps the bytes read before a failure (and
  // the first `limit` bytes of a larger file).
  Error ReadAllInto(uint64_t limit, std::string& out) const;
  // MD5 of the whole content as 32 lower-case hex digits, within the
  // digest bound (ErrDigestSkipped past it).
  Result<std::string> Md5() const;
  // What Md5() may cost from now on: files larger than `max_bytes` are not
  // hashed, and a digest not done by `deadline` on `clock` is given up.
  void LimitDigest(uint64_t max_bytes, const Clock* clock, Clock::MonoTime deadline) {
    digest_max_ = max_bytes;
    digest_clock_ = clock;
    digest_deadline_ = deadline;
  }
  // Whether this descriptor holds the file of that device and node number
  // (as an audit record names it).
  bool IsFile(uint64_t device, uint64_t inode) const;
  // Whether the path, walked again without following links, still leads to
  // this file (same device and inode).
  bool PathStillNamesIt() const;

 private:
  ExaminedFile(std::string path, int fd, const struct stat& st) : path_(std::move(path)), fd_(fd), st_(st) {}
  std::string path_;
  int fd_ = -1;
  struct stat st_ {};
  uint64_t digest_max_ = std::numeric_limits<uint64_t>::max();
  const Clock* digest_clock_ = nullptr;  // null: no time bound
  Clock::MonoTime digest_deadline_{};
};

// Device numbers compared as the record may carry them: whole, or only
// their low 32 bits (the 32-bit attribute token).
bool DeviceMatches(uint64_t ours, uint64_t recorded);

// Refusal texts, for callers that tell them apart.
const Error& ErrParentComponent();  // "path has a parent component"
const Error& ErrNotRegular();       // "not a regular file"
const Error& ErrDigestSkipped();    // "digest not taken"

}  // namespace qv::agent::edlp::extractor
